-- Wireshark dissector for the protocol of the management server pair on
-- TCP port 34485: the 64-byte header with its fields, the command by name,
-- requests matched with their responses, the server's result as the code
-- a client of libTavMtlComm sees, the login and account bodies with their
-- XOR encoding undone, the parts of divided transfers, messages
-- reassembled across TCP segments, expert notes on every response the
-- library would refuse, and messages cut off at a connection's end.
--
-- Install: copy this file into Wireshark's personal plugin folder
-- (~/.local/lib/wireshark/plugins/ on Linux, %APPDATA%\Wireshark\plugins\
-- on Windows), or load it for one run: tshark -X lua_script:tavms.lua.

local PORT = 34485
local HEADER = 64

local tavms = Proto("tavms", "TAV management server protocol")

local COMMANDS = {
    [1] = "login", [11] = "getDisplayData", [12] = "getConfig", [13] = "setConfig",
    [14] = "command 14", [15] = "setDomain", [16] = "getAccounts", [17] = "setAccount",
    [18] = "getAllGroups", [19] = "getPingResult", [20] = "requestOperation",
    [21] = "getCurrentDomain", [201] = "startSaveServerLog", [202] = "startRestoreGuestOS",
    [203] = "startBackupGuestOS", [204] = "nextSaveServerLog", [205] = "nextRestoreGuestOS",
    [206] = "nextBackupGuestOS",
}
-- A chunk command with the cancel flag set is the transfer's cancel.
local CANCELS = {
    [204] = "cancelSaveServerLog", [205] = "cancelRestoreGuestOS", [206] = "cancelBackupGuestOS",
}

-- The names of the library's result codes (0x80000054 in the high word)
-- and the conversions below copy the library's list of codes
-- (protocol/result_codes.h in its source tree), so that this file installs
-- alone; a test of the source tree reads them against the list.
local CODE_NAMES = {
    [0] = "SUCCESS", [1] = "INVALID_ARGUMENT", [2] = "ALREADY_CONNECTED", [3] = "TIMEOUT",
    [4] = "CONNECT_FAILED", [7] = "SERVER_CODE_51", [8] = "SERVER_CODE_56",
    [10] = "GENERAL_FAILURE", [12] = "NO_SIDE", [13] = "CLIENT_WORD_CHANGED",
    [14] = "TAIL_WORD_CHANGED", [15] = "SERVER_CODE_2", [16] = "NOT_CONNECTED",
    [17] = "SOCKET_FAILED", [18] = "SERVER_CODE_4", [20] = "SERVER_CODE_54",
    [21] = "SERVER_CODE_30", [23] = "SERVER_CODE_28", [24] = "NO_SIDE_QUALIFIES",
    [25] = "SIDE_UNAVAILABLE", [26] = "SERVER_CODE_58", [27] = "SERVER_CODE_59",
    [28] = "SERVER_CODE_60", [29] = "SERVER_CODE_61", [30] = "SERVER_CODE_62",
    [31] = "SERVER_CODE_53",
}

-- How the library converts the server's codes: by the low word, through
-- one table for a tag byte with bit 7 clear and one for bit 7 set; a code
-- no row names becomes code 10.
local SERVER_CODES = {
    [0] = 0, [1] = 1, [2] = 15, [3] = 12, [4] = 18, [5] = 1, [28] = 23, [29] = 15, [30] = 21,
    [51] = 7, [53] = 31, [54] = 20, [55] = 20, [56] = 8, [58] = 26, [59] = 27, [60] = 28,
    [61] = 29, [62] = 30,
}
local SERVER_CODES_HIGH_TAG = { [27] = 21, [28] = 21 }
local OWN_TAG = 0x80000054

local function library_code(low, high)
    if high == OWN_TAG then
        -- The library's own success read from a server means failure.
        return low == 0 and 10 or low
    end
    local tag = bit32.band(high, 0xFF)
    if tag == 0x54 then
        return low
    end
    local table = bit32.band(tag, 0x80) ~= 0 and SERVER_CODES_HIGH_TAG or SERVER_CODES
    return table[low] or 10
end

local function code_text(n)
    return string.format("%s 0x%08x%08x", CODE_NAMES[n] or ("CODE_" .. n), OWN_TAG, n)
end

local f = tavms.fields
f.reserved = ProtoField.bytes("tavms.reserved", "Reserved")
f.error_code = ProtoField.uint64("tavms.error_code", "errorCode", base.HEX)
f.library_code = ProtoField.string("tavms.library_code", "Library code")
f.header_version = ProtoField.uint32("tavms.header_version", "headerVersion")
f.request_id = ProtoField.guid("tavms.request_id", "requestID")
f.command_type = ProtoField.uint8("tavms.command_type", "commandType", base.DEC, COMMANDS)
f.command = ProtoField.string("tavms.command", "Command")
f.direction = ProtoField.string("tavms.direction", "Direction")
f.cancel_flag = ProtoField.uint8("tavms.cancel_flag", "cancelFlag")
f.last_flag = ProtoField.uint8("tavms.last_flag", "lastFlag")
f.data_size = ProtoField.uint32("tavms.data_size", "dataSize")
f.add_data_size = ProtoField.uint32("tavms.add_data_size", "addDataSize")
f.seconds = ProtoField.int64("tavms.time.seconds", "timeStamp seconds")
f.nanoseconds = ProtoField.int64("tavms.time.nanoseconds", "timeStamp nanoseconds")
f.response_in = ProtoField.framenum("tavms.response_in", "Response in", base.NONE, frametype.RESPONSE)
f.request_in = ProtoField.framenum("tavms.request_in", "Request in", base.NONE, frametype.REQUEST)
f.body = ProtoField.bytes("tavms.body", "Body")
f.raw = ProtoField.bytes("tavms.raw", "Raw chunk")
f.raw_size = ProtoField.uint32("tavms.raw_size", "Raw chunk size")
-- Login.
f.client_address = ProtoField.ipv4("tavms.login.client_address", "Client address")
f.server_port = ProtoField.uint16("tavms.login.port", "Port")
f.req_connect_type = ProtoField.uint32("tavms.login.req_connect_type", "reqConnectType")
f.client_id = ProtoField.guid("tavms.login.client_id", "clientID")
f.connect_type = ProtoField.uint8("tavms.login.connect_type", "connectType")
f.account = ProtoField.bytes("tavms.login.account", "Account")
f.account_text = ProtoField.stringz("tavms.login.account_text", "Account text")
f.client_word = ProtoField.uint32("tavms.login.client_word", "clientWord")
f.pc_status_x = ProtoField.uint32("tavms.login.pc_status_x", "PC status X", base.HEX)
f.pc_status_y = ProtoField.uint32("tavms.login.pc_status_y", "PC status Y", base.HEX)
f.tail_word = ProtoField.uint32("tavms.login.tail_word", "tailWord")
-- Accounts and groups.
f.selector = ProtoField.int32("tavms.accounts.selector", "selector")
f.selector_value = ProtoField.int32("tavms.accounts.selector_value", "selectorValue")
f.update_kind = ProtoField.int32("tavms.accounts.update_kind", "updateKind")
f.account_name = ProtoField.stringz("tavms.accounts.name", "Account name")
f.account_count = ProtoField.uint32("tavms.accounts.count", "Accounts")
f.group_name = ProtoField.stringz("tavms.groups.name", "Group name")
-- Results per side.
f.flag = ProtoField.uint8("tavms.flag", "Flag")
f.side_x = ProtoField.string("tavms.side_x", "Side X code")
f.side_y = ProtoField.string("tavms.side_y", "Side Y code")
-- Divided transfers.
f.transfer = ProtoField.guid("tavms.transfer.id", "Transfer")
f.part_size = ProtoField.uint64("tavms.transfer.size", "size")
f.part_no = ProtoField.uint32("tavms.transfer.part_no", "partNo")
f.last_part_no = ProtoField.uint32("tavms.transfer.last_part_no", "lastPartNo")
f.part = ProtoField.string("tavms.transfer.part", "Part")
f.word = ProtoField.uint32("tavms.transfer.word", "Word")
f.first = ProtoField.uint64("tavms.transfer.first", "first")
f.second = ProtoField.uint64("tavms.transfer.second", "second")

f.incomplete = ProtoField.string("tavms.incomplete", "Incomplete message")

local e = tavms.experts
e.bad_size = ProtoExpert.new("tavms.expert.bad_size", "Body size the library rejects",
    expert.group.MALFORMED, expert.severity.WARN)
e.bad_answer = ProtoExpert.new("tavms.expert.bad_answer", "Response the library rejects",
    expert.group.MALFORMED, expert.severity.WARN)
e.incomplete = ProtoExpert.new("tavms.expert.incomplete", "Message cut off",
    expert.group.MALFORMED, expert.severity.ERROR)

-- TCP flags, read only when a tree is being built (the first pass of
-- Wireshark and sharkd builds none, so nothing of the matching may need a
-- field).
local tcp_fin = Field.new("tcp.flags.fin")
local tcp_reset = Field.new("tcp.flags.reset")

-- Everything learnt from one capture, filled on the first pass over its
-- frames and read on later passes; the init routine empties it for each
-- capture, so a second file opened in Wireshark starts afresh.
local state

local function reset_state()
    state = {
        last_request = {},  -- connection -> frame of its latest request
        request_of = {},    -- response frame -> request frame
        response_of = {},   -- request frame -> response frame
        requests = {},      -- request frame -> { cmd, cancel }
        pending = {},       -- connection -> { client = message, server = message }
        pending_at = {},    -- frame -> the pending messages after it
        last_frame = {},    -- connection -> its last frame
        closed = {},        -- connection -> true once a FIN or reset was seen
    }
end
reset_state()
tavms.init = reset_state

-- A connection by its client's and server's address and port, read from
-- pinfo so that it is known without a tree.
local function connection_of(pinfo)
    if pinfo.src_port == PORT then
        return string.format("%s:%d-%s:%d", tostring(pinfo.dst), pinfo.dst_port,
            tostring(pinfo.src), pinfo.src_port)
    end
    return string.format("%s:%d-%s:%d", tostring(pinfo.src), pinfo.src_port,
        tostring(pinfo.dst), pinfo.dst_port)
end

-- The body with the XOR encoding undone: byte j XOR key byte j mod 16.
local function decode(tvb, range, key_range, name)
    local key = key_range:bytes()
    local bytes = range:bytes()
    local out = ByteArray.new()
    out:set_size(bytes:len())
    for j = 0, bytes:len() - 1 do
        out:set_index(j, bit32.bxor(bytes:get_index(j), key:get_index(j % 16)))
    end
    return out:tvb(name)
end

local function side_codes(tree, body, offset)
    for i, field in ipairs({ f.side_x, f.side_y }) do
        local at = offset + 8 * (i - 1)
        local low, high = body(at, 4):le_uint(), body(at + 4, 4):le_uint()
        tree:add(field, body(at, 8), code_text(library_code(low, high)))
    end
end

local function status(tree, body, offset, info)
    tree:add_le(f.part_size, body(offset, 8))
    tree:add_le(f.part_no, body(offset + 8, 4))
    tree:add_le(f.last_part_no, body(offset + 12, 4))
    local part = string.format("%u/%u", body(offset + 8, 4):le_uint(), body(offset + 12, 4):le_uint())
    tree:add(f.part, body(offset + 8, 8), part)
    info.part = part
end

local function login_request(tree, body, key)
    local plain = decode(body, body(0, body:len()), key, "Decoded login")
    local t = tree:add(tavms, plain(0, plain:len()), "Client information (decoded)")
    t:add(f.client_address, plain(0, 4))
    t:add_le(f.server_port, plain(4, 2))
    t:add_le(f.req_connect_type, plain(12, 4))
    t:add_le(f.client_id, plain(16, 16))
    t:add(f.connect_type, plain(36, 1))
    t:add(f.account, plain(37, 534))
    t:add(f.account_text, plain(37, 534))
end

local function login_response(tree, body)
    tree:add_le(f.client_word, body(32, 4))
    tree:add_le(f.pc_status_x, body(572, 4))
    tree:add_le(f.pc_status_y, body(576, 4))
    tree:add_le(f.tail_word, body(580, 4))
end

local function accounts_response(tree, body, key)
    local n = math.floor(body:len() / 328)
    tree:add(f.account_count, body(0, 0), n)
    if n == 0 then return end
    local plain = decode(body, body(0, n * 328), key, "Decoded accounts")
    for i = 0, n - 1 do
        tree:add(f.account_name, plain(i * 328, 328))
    end
end

-- The response body sizes the library accepts: exactly this many bytes, or
-- a whole number of records of this size.
local RESPONSE_SIZES = {
    [1] = 584, [11] = 1376, [12] = 1592, [13] = 24, [15] = 24, [17] = 24, [19] = 6176,
    [20] = 0, [21] = 552, [201] = 0, [202] = 0, [203] = 0, [204] = 48, [205] = 4, [206] = 24,
}
local RECORD_SIZES = { [16] = 328, [18] = 64 }
-- The largest download chunk the library takes.
local MAX_CHUNK = 1048576

-- The size problem the library would fail this response for, or nil.
local function size_problem(cmd, size)
    local fixed, record = RESPONSE_SIZES[cmd], RECORD_SIZES[cmd]
    if fixed and size ~= fixed then
        return string.format("dataSize %u: the library expects exactly %u", size, fixed)
    elseif record and size % record ~= 0 then
        return string.format("dataSize %u: the library expects a whole number of %u-byte records",
            size, record)
    end
end

-- Expert notes for every check the library makes on a response: its size,
-- the command it answers, the chunk it announces, a restore cancel's lastFlag.
local function check_response(tree, tvb, offset, cmd, request, data_size)
    local problem = size_problem(cmd, data_size)
    if problem then
        tree:add_proto_expert_info(e.bad_size, problem)
    end
    if request and request.cmd ~= cmd then
        tree:add_proto_expert_info(e.bad_answer, string.format(
            "commandType %u answers a request of command %u", cmd, request.cmd))
    end
    local cancel = request and request.cancel
    if not problem and not cancel and (cmd == 204 or cmd == 206) then
        local chunk = tvb(offset + HEADER, 8):le_uint64()
        if chunk > UInt64(MAX_CHUNK) then
            tree:add_proto_expert_info(e.bad_size, string.format(
                "chunk size %s: the library takes at most %u", tostring(chunk), MAX_CHUNK))
        end
    end
    if cancel and cmd == 205 and tvb(offset + 38, 1):uint() == 0 then
        tree:add_proto_expert_info(e.bad_answer, "lastFlag 0: the library fails a restore's cancel")
    end
end

-- Body fields by command, direction and size.
local function dissect_body(tree, cmd, is_response, cancel, body, key, info)
    local size = body:len()
    if cmd == 1 and not is_response and size == 572 then
        login_request(tree, body, key)
    elseif cmd == 1 and is_response and size == 584 then
        login_response(tree, body)
    elseif cmd == 16 and not is_response and size == 32 then
        tree:add_le(f.selector, body(0, 4))
        tree:add(f.account_name, body(4, 22))
        tree:add_le(f.selector_value, body(28, 4))
    elseif cmd == 16 and is_response then
        accounts_response(tree, body, key)
    elseif cmd == 17 and not is_response and size == 332 then
        local plain = decode(body, body(0, size), key, "Decoded account")
        local t = tree:add(tavms, plain(0, size), "Account update (decoded)")
        t:add_le(f.update_kind, plain(0, 4))
        t:add(f.account_name, plain(4, 328))
    elseif cmd == 18 and is_response then
        for i = 0, math.floor(size / 64) - 1 do
            tree:add(f.group_name, body(i * 64, 64))
        end
    elseif (cmd == 13 or cmd == 15 or cmd == 17) and is_response and size == 24 then
        tree:add(f.flag, body(0, 1))
        side_codes(tree, body, 8)
    elseif cmd == 21 and is_response and size == 552 then
        tree:add(f.flag, body(528, 1))
        side_codes(tree, body, 536)
    elseif cmd == 206 and is_response and size == 24 and not cancel then
        status(tree, body, 0, info)
        tree:add_le(f.word, body(16, 4))
    elseif cmd == 204 and is_response and size == 48 and not cancel then
        status(tree, body, 0, info)
        tree:add(f.flag, body(16, 1))
        side_codes(tree, body, 24)
        tree:add_le(f.word, body(40, 4))
    elseif cmd == 205 and not is_response and size == 48 then
        tree:add_le(f.transfer, body(0, 16))
        status(tree, body, 16, info)
        tree:add_le(f.first, body(32, 8))
        tree:add_le(f.second, body(40, 8))
    elseif cmd == 205 and is_response and size == 4 then
        tree:add_le(f.word, body(0, 4))
    end
end

-- Links a request and its response on the first pass. One request is on
-- the wire at a time per connection, so a response answers the last
-- request of its connection.
local function match(pinfo, conn, is_response, cmd, cancel)
    if pinfo.visited then return end
    if is_response then
        local request = state.last_request[conn]
        if request then
            state.request_of[pinfo.number] = request
            state.response_of[request] = pinfo.number
        end
    else
        state.last_request[conn] = pinfo.number
        state.requests[pinfo.number] = { cmd = cmd, cancel = cancel }
    end
end

-- The request a response answers, as far as the capture shows it.
local function request_for(pinfo, conn)
    local frame = pinfo.visited and state.request_of[pinfo.number] or state.last_request[conn]
    return frame and state.requests[frame]
end

-- The raw chunk after a download answer: its size is in the body's status.
-- A cancel's answer carries none.
local function raw_size(tvb, offset, is_response, cmd, cancel, data_size, add_size)
    if is_response and (cmd == 204 or cmd == 206) and data_size >= 16 then
        if cancel then return 0 end
        return tvb(offset + HEADER, 4):le_uint()  -- chunks stay below 4 GiB
    end
    return add_size
end

local function add_header(tree, tvb, offset, code)
    tree:add(f.reserved, tvb(offset, 8))
    tree:add_le(f.error_code, tvb(offset + 8, 8))
    if code then
        tree:add(f.library_code, tvb(offset + 8, 8), code_text(code))
    end
    tree:add_le(f.header_version, tvb(offset + 16, 4))
    tree:add_le(f.request_id, tvb(offset + 20, 16))
    tree:add(f.command_type, tvb(offset + 36, 1))
    tree:add(f.cancel_flag, tvb(offset + 37, 1))
    tree:add(f.last_flag, tvb(offset + 38, 1))
    tree:add_le(f.data_size, tvb(offset + 40, 4))
    tree:add_le(f.add_data_size, tvb(offset + 44, 4))
    tree:add_le(f.seconds, tvb(offset + 48, 8))
    tree:add_le(f.nanoseconds, tvb(offset + 56, 8))
end

-- A message is a cancel when its cancelFlag says so, and a response also
-- when the request it answers was one: the server need not echo the flag.
local function dissect_message(tvb, pinfo, root, m, info_parts)
    local offset, is_response = m.offset, m.is_response
    local name = (m.cancel and CANCELS[m.cmd]) or COMMANDS[m.cmd] or ("command " .. m.cmd)
    local direction = is_response and "response" or "request"
    local tree = root:add(tavms, tvb(offset, m.length), "TAV management server, " .. name .. " " .. direction)
    tree:add(f.command, tvb(offset + 36, 1), name)
    tree:add(f.direction, tvb(offset, 0), direction)
    local info = { text = name .. " " .. direction }
    local code
    if is_response then
        code = library_code(tvb(offset + 8, 4):le_uint(), tvb(offset + 12, 4):le_uint())
        if code ~= 0 then
            info.text = info.text .. " [" .. (CODE_NAMES[code] or ("CODE_" .. code)) .. "]"
        end
    end
    add_header(tree, tvb, offset, code)

    if is_response and state.request_of[pinfo.number] then
        tree:add(f.request_in, state.request_of[pinfo.number])
    elseif not is_response and state.response_of[pinfo.number] then
        tree:add(f.response_in, state.response_of[pinfo.number])
    end
    if is_response then
        check_response(tree, tvb, offset, m.cmd, m.request, m.data_size)
    end

    if m.data_size > 0 then
        local body = tvb(offset + HEADER, m.data_size):tvb()
        tree:add(f.body, tvb(offset + HEADER, m.data_size))
        dissect_body(tree, m.cmd, is_response, m.cancel, body, tvb(offset + 20, 16), info)
    end
    local raw = m.length - HEADER - m.data_size
    if raw > 0 then
        tree:add(f.raw_size, tvb(offset + HEADER + m.data_size, raw), raw)
        tree:add(f.raw, tvb(offset + HEADER + m.data_size, raw))
    end
    if info.part then
        info.text = info.text .. " part " .. info.part
    end
    table.insert(info_parts, info.text)
end

-- The message that starts at `offset`: its fields and whole length, or
-- the number of bytes it needs before that length is known.
local function frame_message(tvb, pinfo, conn, offset, is_response)
    local left = tvb:len() - offset
    if left < HEADER then
        return nil, HEADER
    end
    local m = { offset = offset, is_response = is_response }
    m.cmd = tvb(offset + 36, 1):uint()
    m.cancel = tvb(offset + 37, 1):uint() == 1
    m.data_size = tvb(offset + 40, 4):le_uint()
    if is_response then
        m.request = request_for(pinfo, conn)
        m.cancel = m.cancel or (m.request ~= nil and m.request.cancel)
    end
    local needs_status = is_response and (m.cmd == 204 or m.cmd == 206) and m.data_size >= 16
        and not m.cancel
    if needs_status and left < HEADER + 16 then
        return m, HEADER + 16
    end
    m.length = HEADER + m.data_size + raw_size(tvb, offset, is_response, m.cmd, m.cancel,
        m.data_size, tvb(offset + 44, 4):le_uint())
    return m, m.length
end

-- Notes, on the first pass, the message of one direction that waits for
-- more bytes (nil once it is whole), for the connection's end to report.
local function set_pending(pinfo, conn, side, message)
    if pinfo.visited then return end
    local pending = state.pending[conn] or {}
    pending[side] = message
    state.pending[conn] = pending
end

local function describe_pending(m, pinfo)
    local what = m and ((m.cancel and CANCELS[m.cmd]) or COMMANDS[m.cmd] or ("command " .. m.cmd))
        .. (m.is_response and " response" or " request")
        or "message header"
    local size = m and m.length and string.format("%u-byte ", m.length) or ""
    return string.format("%s%s begun in frame %u", size, what, pinfo.number)
end

function tavms.dissector(tvb, pinfo, root)
    local is_response = pinfo.src_port == PORT
    local side = is_response and "server" or "client"
    local conn = connection_of(pinfo)
    local offset, total = 0, tvb:len()
    local info_parts = {}
    while offset < total do
        local m, length = frame_message(tvb, pinfo, conn, offset, is_response)
        if total - offset < length then
            pinfo.desegment_offset = offset
            pinfo.desegment_len = m and length - (total - offset) or DESEGMENT_ONE_MORE_SEGMENT
            set_pending(pinfo, conn, side, describe_pending(m, pinfo))
            break
        end
        set_pending(pinfo, conn, side, nil)
        match(pinfo, conn, is_response, m.cmd, m.cancel)
        dissect_message(tvb, pinfo, root, m, info_parts)
        offset = offset + length
    end
    if #info_parts > 0 then
        pinfo.cols.protocol = "TAVMS"
        pinfo.cols.info = table.concat(info_parts, "; ")
    end
    return total
end

DissectorTable.get("tcp.port"):add(PORT, tavms)

-- The end of a connection, seen by a postdissector since TCP hands no
-- payload-less segment to the protocol's dissector. On the first pass it
-- records which messages were still incomplete after each frame; where a
-- tree is built it flags a FIN or reset that cuts a message, and (once the
-- whole capture has been read, with tshark -2 or in Wireshark) the last
-- frame of a connection that the capture ends inside a message.
local ending = Proto("tavms_end", "TAV management server connection end")

local function flag(root, pinfo, text)
    local tree = root:add(tavms, "TAV management server, incomplete message")
    tree:add(f.incomplete, text)
    tree:add_proto_expert_info(e.incomplete, text)
    pinfo.cols.protocol = "TAVMS"
    pinfo.cols.info:append(" [" .. text .. "]")
end

local function closes(field)
    local value = field()
    return value ~= nil and value() == true
end

local function flag_end(root, pinfo, conn)
    local pending = state.pending_at[pinfo.number]
    if not pending then return end
    local side = pinfo.src_port == PORT and "server" or "client"
    if closes(tcp_fin) or closes(tcp_reset) then
        if pending[side] then
            flag(root, pinfo, "the " .. side .. " closed the connection within a " .. pending[side])
        end
    elseif pinfo.visited and state.last_frame[conn] == pinfo.number and not state.closed[conn] then
        -- A connection that was closed ended there, flagged at its FIN or
        -- reset; only one the capture leaves open ends with the capture.
        for _, s in ipairs({ "client", "server" }) do
            if pending[s] then
                flag(root, pinfo, "the capture ends within a " .. pending[s])
            end
        end
    end
end

function ending.dissector(tvb, pinfo, root)
    if pinfo.src_port ~= PORT and pinfo.dst_port ~= PORT then return end
    local conn = connection_of(pinfo)
    if not pinfo.visited then
        state.last_frame[conn] = pinfo.number
        if closes(tcp_fin) or closes(tcp_reset) then
            state.closed[conn] = true
        end
        local pending = state.pending[conn]
        if pending and (pending.client or pending.server) then
            state.pending_at[pinfo.number] = { client = pending.client, server = pending.server }
        end
    end
    flag_end(root, pinfo, conn)
end

register_postdissector(ending)
