/*
 * Opens local databases only: a leading file: is cut off, other text without :// is taken as the
 * path itself, and the remaining addresses are answered with an error.
 */
#include "quenvor_sim/db.hpp"

namespace quenvor_sim::db {

Result<std::unique_ptr<HistoricalDataReader>> open_local(const std::string& path);

Result<std::unique_ptr<HistoricalDataReader>> open_reader(const std::string& url, const std::string& auth_token) {
  (void)auth_token;  // a local file has no login
  if (url.starts_with("file:")) return open_local(url.substr(5));
  if (url.find("://") == std::string::npos) return open_local(url);
  return std::unexpected(Error{{"Failed to build libsql remote connection",
                                "the remote libSQL client is not part of this build"}});
}

}  // namespace quenvor_sim::db
