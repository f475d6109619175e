// The awaitable repositories (the one file of the store that runs coroutines).
#include "quenvor_crm_gateway/store/repos_async.hpp"

#include "quenvor_crm_gateway/store/database_async.hpp"

namespace quenvor_crm_gateway::store {

namespace {

// Turns the blocking audit queries into awaitables: each method packs its arguments into a job
// that takes an Sql&, then awaits call() with the database and that job. Parameters come by value
// because a coroutine can suspend, and a reference to a caller's temporary could dangle by the
// time the job runs.
class LibsqlAuditRepo final : public AuditRepo {
 public:
  explicit LibsqlAuditRepo(std::shared_ptr<Database> db) : db_(std::move(db)) {}

  Awaitable<GwResult<responses::AuditLogListResponse>> list(AuditLogListQuery query) const override {
    auto job = [query = std::move(query)](Sql& sql) { return list_audit_logs(sql, query); };
    co_return co_await call(*db_, std::move(job));
  }
  Awaitable<GwResult<models::AuditLog>> get(std::int64_t id) const override {
    auto job = [id](Sql& sql) { return get_audit_log(sql, id); };
    co_return co_await call(*db_, std::move(job));
  }
  Awaitable<GwResult<void>> record(AuditActor actor, AuditLogInput input) const override {
    // The lambda isn't mutable, so insert_audit_log sees the moved-in actor and input as const.
    auto job = [actor = std::move(actor), input = std::move(input)](Sql& sql) {
      return insert_audit_log(sql, actor, input);
    };
    co_return co_await call(*db_, std::move(job));
  }

 private:
  std::shared_ptr<Database> db_;
};

// Same job pattern as the audit repository, but the queries also need the cipher.
class LibsqlCustomerRepo final : public CustomerRepo {
 public:
  // The cipher is kept by reference and not owned, so it must outlive the repository and its
  // pending jobs.
  LibsqlCustomerRepo(std::shared_ptr<Database> db, const FieldCipher& cipher) : db_(std::move(db)), cipher_(cipher) {}

  Awaitable<GwResult<responses::CustomerListResponse>> list(CustomerListFilter filter) const override {
    // Capturing this gives the job access to cipher_ but does not extend the repository's life.
    // The caller must hold its shared_ptr until the await finishes.
    auto job = [this, filter = std::move(filter)](Sql& sql) { return list_customers(sql, cipher_, filter); };
    co_return co_await call(*db_, std::move(job));
  }
  Awaitable<GwResult<std::int64_t>> create(quenvor_crm_shared::requests::CreateCustomerRequest req) const override {
    auto job = [this, req = std::move(req)](Sql& sql) { return create_customer(sql, cipher_, req); };
    co_return co_await call(*db_, std::move(job));
  }
  Awaitable<GwResult<models::Customer>> get(std::int64_t id) const override {
    auto job = [this, id](Sql& sql) { return get_customer(sql, cipher_, id); };
    co_return co_await call(*db_, std::move(job));
  }
  Awaitable<GwResult<std::optional<quenvor_base::json::Value>>> update(
      std::int64_t id, quenvor_crm_shared::requests::UpdateCustomerRequest req) const override {
    auto job = [this, id, req = std::move(req)](Sql& sql) { return update_customer(sql, cipher_, id, req); };
    co_return co_await call(*db_, std::move(job));
  }
  Awaitable<GwResult<std::optional<quenvor_base::json::Value>>> remove(std::int64_t id, bool hard) const override {
    auto job = [this, id, hard](Sql& sql) { return delete_customer(sql, cipher_, id, hard); };
    co_return co_await call(*db_, std::move(job));
  }

 private:
  std::shared_ptr<Database> db_;
  const FieldCipher& cipher_;
};

}  // namespace

// Callers receive the interface type, since the concrete class is local to this file. The
// repository shares ownership of the database.
std::shared_ptr<AuditRepo> make_audit_repo(std::shared_ptr<Database> db) {
  return std::make_shared<LibsqlAuditRepo>(std::move(db));
}

std::shared_ptr<CustomerRepo> make_customer_repo(std::shared_ptr<Database> db, const FieldCipher& cipher) {
  return std::make_shared<LibsqlCustomerRepo>(std::move(db), cipher);
}

}  // namespace quenvor_crm_gateway::store
