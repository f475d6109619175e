// Uniqueness of encrypted values: beside the cipher text of a value that must be unique among
// active rows (a customer's e-mail address, a device's serial within its site) the row stores a
// keyed digest of the plain value, and a unique partial index on the digest refuses a second
// active row with the same value. The cipher text itself differs at every write, so no index on
// it can compare values.
//
// Two more columns keep the digests true where another writer left rows behind:
// - the first 16 characters of the cipher text the digest was made for (its nonce, new at every
//   encryption): a value rewritten by a build that keeps no digests no longer matches, and a
//   partial index holds such rows, which every start digests again;
// - the digest of a value that an older active row holds (rows that shared a value before the
//   digests existed): such a row waits, outside the unique index, and triggers hand it the digest
//   when the holder is archived, deleted or given another value, whichever build writes.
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
  std::string_view value;     // the column of the cipher text
  std::string_view digest;    // the column of its digest, under the unique index
  std::string_view made_for;  // the column of the first 16 characters of the text it was made for
  std::string_view waiting;   // the column of the digest of a value an older row holds
  std::string_view within;    // the column the value is unique within; empty for the whole table
  std::string_view refusal;   // the index a refusal names in its answer
  std::string_view purpose;   // what the digest key is derived for
  std::string_view due;       // the rows whose digest is not made for their text, as their index says
};

inline constexpr DigestedColumn kCustomerEmail{"customers",
                                               "email",
                                               "email_digest",
                                               "email_digest_for",
                                               "email_digest_waiting",
                                               "",
                                               "customers_email_unique",
                                               "customers.email",
                                               "email_digest_for IS NOT substr(email, 1, 16)"};
inline constexpr DigestedColumn kDeviceSerial{"devices",
                                              "serial",
                                              "serial_digest",
                                              "serial_digest_for",
                                              "serial_digest_waiting",
                                              "site_id",
                                              "devices_site_serial_unique",
                                              "devices.serial",
                                              "serial_digest_for IS NOT substr(serial, 1, 16)"};

// The digest stored beside `plain`: of its text with the ASCII letters lower-cased and nothing
// else changed (the equality of the database's LOWER()); none for no value.
[[nodiscard]] std::optional<std::string> value_digest(const FieldCipher& cipher, const DigestedColumn& column,
                                                      const std::optional<std::string>& plain);

// A database error text that is the refusal of a digest's unique index (which the database
// names by its columns) as the ConstraintViolation "UNIQUE constraint failed: index '<refusal>'";
// none for any other text. db_mutation_error answers with it.
[[nodiscard]] std::optional<GatewayError> digest_refusal(std::string_view db_text);

// The statements that keep the digests of both columns true whoever writes: the index of the
// rows due, the index of the waiting rows, and the triggers that hand a digest on. Each is
// created if it does not exist; for the upgrade, after the digest columns exist.
[[nodiscard]] std::string value_digest_schema();

// Brings every stored digest in step with its text (rows of older builds, of builds that keep no
// digests, of writers that do not digest, like the development seed), in one transaction,
// outside any other: a waiting row whose value no active row holds takes it, then each row due
// is digested in id order, so that of two active rows with one value the older holds it and the
// younger waits. Values that do not open with this key stay without a digest; they and the
// waiting rows are counted in warnings, with the query that lists them, and tried again at the
// next start. Returns nothing or the database error.
[[nodiscard]] DbResult<void> fill_value_digests(Sql& sql, const FieldCipher& cipher);

}  // namespace quenvor_crm_gateway::store
