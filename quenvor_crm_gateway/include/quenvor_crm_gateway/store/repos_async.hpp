// The two repository interfaces the gateway's shared state holds, awaitable from request
// coroutines. Each call is one closure on the database thread (see database.hpp).
//
// Includes Asio's awaitable only. Implementations are thread-safe; share them through the
// shared_ptr.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "quenvor_crm_gateway/store/audit_repo.hpp"
#include "quenvor_crm_gateway/store/customer_repo.hpp"
#include "quenvor_crm_gateway/store/database.hpp"

namespace quenvor_crm_gateway::store {

namespace models = quenvor_crm_shared::models;
namespace responses = quenvor_crm_shared::responses;

template <class T>
using Awaitable = boost::asio::awaitable<T>;

class AuditRepo {
 public:
  virtual ~AuditRepo() = default;
  [[nodiscard]] virtual Awaitable<GwResult<responses::AuditLogListResponse>> list(AuditLogListQuery query) const = 0;
  [[nodiscard]] virtual Awaitable<GwResult<models::AuditLog>> get(std::int64_t id) const = 0;
  [[nodiscard]] virtual Awaitable<GwResult<void>> record(AuditActor actor, AuditLogInput input) const = 0;
};

class CustomerRepo {
 public:
  virtual ~CustomerRepo() = default;
  [[nodiscard]] virtual Awaitable<GwResult<responses::CustomerListResponse>> list(CustomerListFilter filter) const = 0;
  [[nodiscard]] virtual Awaitable<GwResult<std::int64_t>> create(
      quenvor_crm_shared::requests::CreateCustomerRequest req) const = 0;
  [[nodiscard]] virtual Awaitable<GwResult<models::Customer>> get(std::int64_t id) const = 0;
  [[nodiscard]] virtual Awaitable<GwResult<std::optional<quenvor_base::json::Value>>> update(
      std::int64_t id, quenvor_crm_shared::requests::UpdateCustomerRequest req) const = 0;
  [[nodiscard]] virtual Awaitable<GwResult<std::optional<quenvor_base::json::Value>>> remove(std::int64_t id,
                                                                                             bool hard) const = 0;
};

// The implementations over the fleet database thread; `cipher` must outlive the repository.
[[nodiscard]] std::shared_ptr<AuditRepo> make_audit_repo(std::shared_ptr<Database> db);
[[nodiscard]] std::shared_ptr<CustomerRepo> make_customer_repo(std::shared_ptr<Database> db, const FieldCipher& cipher);

}  // namespace quenvor_crm_gateway::store
