// Uniqueness of encrypted values: beside the cipher text of a value that must be unique among
// active rows (a customer's e-mail address, a device's serial within its site) the row stores a
// keyed digest of the plain value, and a unique partial index on the digest refuses a second
// active row with the same value. The cipher text itself differs at every write, so no index on
// it can compare values.
//
// Functions run on the database thread with its `Sql`; the descriptors are constants.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "quenvor_crm_gateway/store/cipher.hpp"
#include "quenvor_crm_gateway/store/error.hpp"
#include "quenvor_crm_gateway/store/sql.hpp"

namespace quenvor_crm_gateway::store {

// One digested column.
struct DigestedColumn {
  std::string_view table;
  std::string_view value;    // the column of the cipher text
  std::string_view digest;   // the column of its digest
  std::string_view refusal;  // the index a refusal names in its answer
  std::string_view purpose;  // what the digest key is derived for
  std::string_view due;      // the rows still without a digest, word for word as their index says
};

inline constexpr DigestedColumn kCustomerEmail{"customers",       "email",
                                               "email_digest",    "customers_email_unique",
                                               "customers.email", "email IS NOT NULL AND email_digest IS NULL"};
inline constexpr DigestedColumn kDeviceSerial{"devices",        "serial",
                                              "serial_digest",  "devices_site_serial_unique",
                                              "devices.serial", "serial IS NOT NULL AND serial_digest IS NULL"};

// The digest stored beside `plain`: of its text with the ASCII letters lower-cased and nothing
// else changed (the equality of the database's LOWER()); none for no value.
[[nodiscard]] std::optional<std::string> value_digest(const FieldCipher& cipher, const DigestedColumn& column,
                                                      const std::optional<std::string>& plain);

// A database error text that is the refusal of a digest's unique index (which the database
// names by its columns) as the ConstraintViolation "UNIQUE constraint failed: index '<refusal>'";
// none for any other text. db_mutation_error answers with it.
[[nodiscard]] std::optional<GatewayError> digest_refusal(std::string_view db_text);

// Gives every stored value without a digest its digest (rows of older builds, and of writers
// that do not digest, like the development seed), in one transaction, outside any other.
// Values that do not open with this key stay without one, as do the younger rows of a value
// that two active rows share; both are logged and tried again at the next start. Returns
// nothing or the database error.
[[nodiscard]] DbResult<void> fill_value_digests(Sql& sql, const FieldCipher& cipher);

}  // namespace quenvor_crm_gateway::store
