#include "sshd/rsa_key_search.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/rsa.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace mfs {
namespace {

constexpr unsigned kMaxSearches = 4;

struct EvpPkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using EvpPkeyCtx = std::unique_ptr<EVP_PKEY_CTX, EvpPkeyCtxFree>;
struct BignumFree {
  void operator()(BIGNUM* n) const { BN_free(n); }
};

// OpenSSL asks after every candidate whether to go on; a search stops once another has won.
int GoOnUnlessFound(EVP_PKEY_CTX* ctx) {
  const auto* found = static_cast<const std::atomic<bool>*>(EVP_PKEY_CTX_get_app_data(ctx));
  return found->load(std::memory_order_relaxed) ? 0 : 1;
}

// One search; its failure is made into an error on this thread, where OpenSSL keeps the reason.
Result<RsaPrivateKey> SearchOnce(int bitSize, std::atomic<bool>& found) {
  const EvpPkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  const std::unique_ptr<BIGNUM, BignumFree> exponent(BN_new());
  if (!ctx || !exponent || BN_set_word(exponent.get(), RSA_F4) != 1 ||
      EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bitSize) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_primes(ctx.get(), 2) != 1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent.get()) != 1) {
    return Fail(OpenSslError("crypto/rsa: cannot set up key generation"));
  }
  EVP_PKEY_CTX_set_app_data(ctx.get(), &found);
  EVP_PKEY_CTX_set_cb(ctx.get(), &GoOnUnlessFound);
  EVP_PKEY* generated = nullptr;
  if (EVP_PKEY_generate(ctx.get(), &generated) != 1) {
    return Fail(OpenSslError("crypto/rsa: key generation failed"));
  }
  return RsaPrivateKey(generated);
}

}  // namespace

Error OpenSslError(std::string_view context) {
  std::string message(context);
  const unsigned long code = ERR_get_error();
  if (code != 0) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    message += ": ";
    message += reason;
  }
  ERR_clear_error();
  return Error(std::move(message));
}

unsigned KeySearchesForThisProcess() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  const int cores = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
  return std::clamp(static_cast<unsigned>(cores), 1U, kMaxSearches);
}

Result<RsaPrivateKey> SearchRsaKey(int bitSize, unsigned searches) {
  searches = std::max(searches, 1U);
  std::atomic<bool> found{false};
  std::vector<std::optional<Result<RsaPrivateKey>>> results(searches);
  const auto search = [&](unsigned i) {
    results[i] = SearchOnce(bitSize, found);
    if (*results[i]) {
      found.store(true, std::memory_order_relaxed);
    }
  };
  {
    std::vector<std::jthread> threads;
    threads.reserve(searches);
    for (unsigned i = 1; i < searches; ++i) {
      try {
        threads.emplace_back(search, i);
      } catch (const std::system_error&) {
        break;  // fewer searches, as many as the system lets start
      }
    }
    search(0);
  }  // every search has ended here
  // The first key in the list; the losers' "stopped" failures are not errors of the search.
  std::optional<Error> failure;
  for (auto& result : results) {
    if (!result) {
      continue;
    }
    if (*result) {
      return std::move(**result);
    }
    if (!failure) {
      failure = result->error();
    }
  }
  return Fail(*failure);
}

}  // namespace mfs
