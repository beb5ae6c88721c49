// The server pair's state as clients can see it change, and the answer to
// each request. Both sides share one state, as the real pair shares its
// database.
#ifndef TAVMS_SIM_STATE_H
#define TAVMS_SIM_STATE_H

#include <stdint.h>

#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/logger.h"
#include "config/config.h"
#include "pair/live_settings.h"
#include "wire/protocol.h"

namespace tavsim {

class ServerState {
public:
    // Login answers report the words of `settings`, as they are when the
    // login arrives.
    ServerState(const SimConfig &config, LiveSettings &settings, Logger &log);
    ~ServerState();

    // Configuration, domain, accounts, operations and pings as at the
    // start; transfers in progress go on.
    void reset();
    // What the control API's state shows of the pair's data.
    nlohmann::json summary();

    // Answers one request received on `side` (0 X, 1 Y) over the
    // connection numbered `connection`, which owns the transfers it starts.
    Reply handle(int side, int connection, const Header &request, const Bytes &body,
                 const Bytes &raw);
    // Drops the transfers of a connection that has ended: an unfinished
    // restore's partial file is removed.
    void connectionEnded(int connection);

    // What keeps a restore from writing its parts and replacing its
    // target, with the path; empty when nothing does. Checks by creating
    // the partial file (and removing it).
    std::string restoreProblem() const;
    // The image a backup streams out: --image in --dir.
    std::string imagePath() const;

    // What tests and the log look at.
    size_t accountCount();
    std::vector<Bytes> operations();

private:
    struct Download;
    struct Upload;

    Reply login(int side, const Header &h, const Bytes &body);
    Reply displayData();
    Reply getConfig();
    Reply setConfig(const Bytes &body);
    Reply setDomain(const Bytes &body);
    Reply currentDomain();
    Reply getAccounts(const Header &h, const Bytes &body);
    Reply setAccount(const Header &h, const Bytes &body);
    Reply allGroups();
    Reply pingResult();
    Reply requestOperation(const Bytes &body);
    Reply startDownload(int connection, const Header &h, bool isLog);
    Reply nextDownload(const Header &h, bool isLog);
    Reply startUpload(int connection, const Header &h);
    Reply nextUpload(const Header &h, const Bytes &body, const Bytes &raw);
    Reply cancel(const Header &h, size_t bodySize);

    nlohmann::json transfers();  // called with the lock held
    std::string pathOf(const std::string &name) const;
    std::string restoreTarget() const;
    void dropUploadsInto(const std::string &partPath);

    const SimConfig &config_;
    LiveSettings &settings_;
    Logger &log_;
    std::mutex mutex_;
    Bytes config_record_;
    uint32_t configWord_ = 0;
    Bytes domains_;  // two current-domain records
    bool domainSet_ = false;
    std::vector<Bytes> accounts_;
    std::vector<Bytes> operations_;
    uint32_t pings_ = 0;
    std::map<Guid, std::unique_ptr<Download>> downloads_;
    std::map<Guid, std::unique_ptr<Upload>> uploads_;
};

} // namespace tavsim

#endif
