// The service methods that lend the service's facilities to calling applications: the
// sensitive-word filter, the IP-location database, the web database's games per client package
// and the log service. Each answers its failures as values, never as errors. Safe for
// concurrent use: they only read process-wide facilities that are swapped whole and the objects
// they are given.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>

#include "lib/hprose/call.h"
#include "lib/ipdb/ipdb.h"
#include "lib/wordfilter/wordfilter.h"
#include "shared/alisls/alisls.h"
#include "shared/db/db.h"

namespace kovo::funcs {

// The first dictionary word in `str` once the noise characters are removed (at one start, the
// shortest), or "". No dictionary loaded: "".
std::string HasBadWord(std::string str);
// `str` with every character of every dictionary word found in it (noise kept) replaced by one
// zero byte. No dictionary loaded: `str` unchanged.
std::string RemoveBadWord(std::string str);
// The same on an explicit filter (null: none loaded).
std::string HasBadWordIn(const lib::wordfilter::Filter* filter, std::string_view str);
std::string RemoveBadWordIn(const lib::wordfilter::Filter* filter, std::string_view str);

// The JSON text {"code","msg","info"} of the lookup of `ip` for the language "CN": code 0, "ok"
// and the twenty city fields; or code 1, the reader's failure text and null. Without an IP
// database the plain text "ipdb not initialized".
std::string IPInfoJSON(std::string ip);
std::string IPInfoJSONIn(const lib::ipdb::City* ipdb, std::string_view ip);

// ("ok", game id -> name) of the client package that best matches: first by all four values,
// then by product, app and channel, then by product alone (`defense.game_pkg`), then the games
// of `defense.game_list`. No package: ("ok", {}). No web database: ("WebDB not set.", {}),
// logged at error level. A failing query: (its error text, {}). On `web`, the web database.
using GameNames = std::map<int64_t, std::string>;
std::tuple<std::string, GameNames> GetPkgGameNamesIn(shared::db::Database* web, int64_t productID,
                                                     int64_t appID, int64_t channelID,
                                                     const std::string& version);

// Queues `data` on logstore `table` of the log-service project (null: "alisls not initialized"),
// under the topic "app" of the call (empty without one), stamped now: "ok" or the producer's
// error text. Writes to the service's own logstores ("kovo", "prop_query", "prop", "register")
// are logged at warn level with the calling application.
std::string InsertSLS(shared::alisls::Project* project, std::string table,
                      std::map<std::string, std::string> data, lib::hprose::Context& ctx);
std::string InsertSLSIn(shared::alisls::Project* project, std::string_view app,
                        const std::string& table, const std::map<std::string, std::string>& data);

}  // namespace kovo::funcs
