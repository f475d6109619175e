// The SQL texts of the fleet schema (internal to the store).
#pragma once

#include <string_view>

namespace quenvor_crm_gateway::store::schema_text {

// Tables, triggers, the e-mail normalisation of users and the indexes whose columns every
// older layout already has. Repeatable.
extern const std::string_view kBaseline;
// The baseline's indexes on columns that older layouts lack; run once the upgrade steps have
// added those columns.
extern const std::string_view kBaselineLateIndexes;
extern const std::string_view kMigration002;
extern const std::string_view kSchemaMigrations;

// The current layouts, for the rebuilds ("{name}" is the table's name).
extern const std::string_view kUsersTable;
extern const std::string_view kOauthStatesTable;
// The alerts layout with the alert types after "alert_type IN (".
extern const std::string_view kAlertsTableHead;
extern const std::string_view kAlertsTableTail;
extern const std::string_view kMonitorsTable;

}  // namespace quenvor_crm_gateway::store::schema_text
