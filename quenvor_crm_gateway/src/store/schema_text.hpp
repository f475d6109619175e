// The SQL texts of the fleet schema (internal to the store).
#pragma once

#include <string>
#include <string_view>

namespace quenvor_crm_gateway::store::schema_text {

// Tables, triggers, the e-mail normalisation of users and the indexes whose columns every
// older layout already has. Repeatable.
const std::string& baseline();
// The baseline's indexes on columns that older layouts lack; run once the upgrade steps have
// added those columns.
extern const std::string_view kBaselineLateIndexes;
extern const std::string_view kMigration002;
extern const std::string_view kSchemaMigrations;

// The current layouts, for the rebuilds ("{name}" is the table's name).
extern const std::string_view kUsersTable;
extern const std::string_view kOauthStatesTable;
// The alerts layout accepting `types` (a list of quoted words), and the types of the baseline.
std::string alerts_table(std::string_view types);
extern const std::string_view kBaselineAlertTypes;
// The current monitors layout (the baseline's, with the upgrade's node_id last).
std::string monitors_table();

}  // namespace quenvor_crm_gateway::store::schema_text
