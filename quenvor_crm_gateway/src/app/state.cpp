/*
 * Wipes the signing key's seed from memory when the key object is destroyed.
 */
#include "quenvor_crm_gateway/app/state.hpp"

#include <openssl/crypto.h>

namespace quenvor_crm_gateway::app {

DeploymentSigningKey::~DeploymentSigningKey() { OPENSSL_cleanse(seed_.data(), seed_.size()); }

}  // namespace quenvor_crm_gateway::app
