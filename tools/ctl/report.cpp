// tavmsctl's reports (report.h).
#include "report.h"

#include "codes.h"
#include "streams.h"

namespace tavctl {

Report::Report(const Output &output) : output_(output) {}

void Report::number(const std::string &key, long long value) {
    result_[key] = value;
    text_ += key + ": " + std::to_string(value) + "\n";
}

void Report::text(const std::string &key, const std::string &value) {
    // Values that are not clean text (names from files, say) stay out of
    // the JSON string and show as hex instead.
    putString(result_, key, value);
    text_ += key + ": " +
             printableText(reinterpret_cast<const uint8_t *>(value.data()), value.size()) + "\n";
}

void Report::flag(const std::string &key, bool value) {
    result_[key] = value;
    text_ += key + ": " + (value ? "true" : "false") + "\n";
}

void Report::code(const std::string &key, uint64_t value) {
    result_[key] = Json{{"code", codeHex(value)}, {"name", codeName(value)}};
    text_ += key + ": " + codeName(value) + " " + codeHex(value) + "\n";
}

void Report::record(const std::string &key, const uint8_t *data, size_t size) {
    result_[key] = hexString(data, size);
    if (output_.dump) {
        text_ += key + " (" + std::to_string(size) + " bytes):\n" + hexDump(data, size);
    } else {
        text_ += key + ": " + std::to_string(size) + " bytes (--dump shows them, --out saves them)\n";
    }
}

void Report::item(const std::string &key, Json entry, const std::string &line) {
    if (!result_.contains(key)) {
        result_[key] = Json::array();
    }
    result_[key].push_back(std::move(entry));
    text_ += line + "\n";
}

void writeReport(const Output &output, const std::string &text) {
    if (output.reportToStderr) {
        writeErr(text);
    } else {
        writeOut(text);
    }
}

void say(const Output &output, const std::string &step) {
    if (output.verbose) {
        writeErr("tavmsctl: " + step + "\n");
    }
}

namespace {
void printJson(const Output &output, const Json &envelope) {
    // Every string was checked or built as UTF-8; replacing stays as the
    // last guard so the output always parses.
    writeReport(output, envelope.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
}
} // namespace

void Report::print() const {
    if (output_.json) {
        printJson(output_, Json{{"command", output_.command}, {"ok", true}, {"result", result_}});
    } else if (!output_.quiet) {
        writeReport(output_, text_);
    }
}

int callFailed(const Output &output, const std::string &call, uint64_t code, Stage stage,
               const std::string &detail, const Json &more) {
    std::string meaning = codeMeaning(code, stage == Stage::kRequest);
    if (output.json) {
        Json error{{"kind", "call"},     {"call", call},       {"code", codeHex(code)},
                   {"name", codeName(code)}, {"meaning", meaning}};
        if (!detail.empty()) {
            error["detail"] = detail;
        }
        error.update(more);
        printJson(output, Json{{"command", output.command},
                               {"ok", false},
                               {"exit", int(kExitCallFailed)},
                               {"error", error}});
    } else {
        writeErr("tavmsctl: " + call + " failed: " + codeName(code) + " " + codeHex(code) + ": " +
                 meaning + (detail.empty() ? "" : "; ") + detail + "\n");
    }
    return kExitCallFailed;
}

int problem(const Output &output, const std::string &kind, const std::string &message,
            int status) {
    if (output.json) {
        // A message that quotes what the user typed may hold bytes that
        // are no text; they show escaped, the rest of the message as it is.
        const uint8_t *bytes = reinterpret_cast<const uint8_t *>(message.data());
        Json error{{"kind", kind},
                   {"message", isCleanUtf8(message) ? message
                                                    : printableText(bytes, message.size())}};
        printJson(output, Json{{"command", output.command},
                               {"ok", false},
                               {"exit", status},
                               {"error", error}});
    } else {
        writeErr("tavmsctl: " + message + "\n");
    }
    return status;
}

} // namespace tavctl
