// Customers: list, create, read, update, archive and delete, with name, e-mail, company and
// notes encrypted at rest (phone stays plain so that it can be searched).
//
// Functions run on the database thread with its `Sql`. `update` and `delete_customer` read the
// snapshot and write in one closure, so nothing lands between them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "quenvor_base/json_value.hpp"
#include "quenvor_crm_gateway/store/cipher.hpp"
#include "quenvor_crm_gateway/store/error.hpp"
#include "quenvor_crm_gateway/store/sql.hpp"
#include "quenvor_crm_shared/models.hpp"
#include "quenvor_crm_shared/requests.hpp"
#include "quenvor_crm_shared/responses.hpp"

namespace quenvor_crm_gateway::store {

enum class CustomerStatusFilter { kActive, kArchived, kAny };

struct CustomerListFilter {
  std::optional<std::string> search;
  std::int64_t limit = 50;
  std::int64_t offset = 0;
  CustomerStatusFilter status = CustomerStatusFilter::kActive;
};

// Maps a row of the customer column list, decrypting; none when a column cannot be read.
[[nodiscard]] std::optional<quenvor_crm_shared::models::Customer> customer_from_row(const Row& row,
                                                                                    const FieldCipher& cipher);

// Returns the page (ascending id; unmappable rows left out) and the total, or Database.
[[nodiscard]] GwResult<quenvor_crm_shared::responses::CustomerListResponse> list_customers(
    Sql& sql, const FieldCipher& cipher, const CustomerListFilter& filter);
// Returns the new id, or ConstraintViolation / Database.
[[nodiscard]] GwResult<std::int64_t> create_customer(Sql& sql, const FieldCipher& cipher,
                                                     const quenvor_crm_shared::requests::CreateCustomerRequest& req);
// Returns the customer (archived ones too), NotFound or Database.
[[nodiscard]] GwResult<quenvor_crm_shared::models::Customer> get_customer(Sql& sql, const FieldCipher& cipher,
                                                                          std::int64_t id);
// Returns the snapshot from before the change (none when it could not be read), NotFound,
// ConstraintViolation or Database.
[[nodiscard]] GwResult<std::optional<quenvor_base::json::Value>> update_customer(
    Sql& sql, const FieldCipher& cipher, std::int64_t id,
    const quenvor_crm_shared::requests::UpdateCustomerRequest& req);
// Archives (or with `hard`, deletes) the customer. Returns the snapshot from before, NotFound,
// Conflict "Customer has active sites; archive or remove them first", ConstraintViolation or
// Database.
[[nodiscard]] GwResult<std::optional<quenvor_base::json::Value>> delete_customer(Sql& sql, const FieldCipher& cipher,
                                                                                 std::int64_t id, bool hard);
// The customer's snapshot (plain values, ten keys), none when it cannot be read.
[[nodiscard]] std::optional<quenvor_base::json::Value> get_customer_snapshot(Sql& sql, const FieldCipher& cipher,
                                                                             std::int64_t id);

// The first column of the first row as an integer; 0 when there is no row or it is no integer.
[[nodiscard]] DbResult<std::int64_t> count_by_id(Sql& sql, std::string_view count_sql, std::int64_t id);

}  // namespace quenvor_crm_gateway::store
