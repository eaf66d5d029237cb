/*
 * Computes CRC32 with the library picked at build time, and MD5 and SHA-1 through one template
 * that drives either an OpenSSL context or a Nettle one. In an OpenSSL build each digest state
 * settles on its library when it is constructed: a non-null `evp` sends updates, copies, the
 * finish and the release to libcrypto, a null one leaves the work to Nettle's `ctx`. The public
 * md5 and sha1 classes own such a state through a pointer, so copying clones the running digest
 * and moving hands it over. The one-shot helpers construct, update and finish in that order.
 */
#include "hash/hash.hpp"

#include <limits>
#include <new>
#include <type_traits>

#if defined(DISCCONV_HASH_ISAL)
#include <isa-l/crc.h>
#elif defined(DISCCONV_HASH_LIBDEFLATE)
#include <libdeflate.h>
#else
#include <zlib.h>
#endif

#if defined(DISCCONV_HASH_OPENSSL)
#include <dlfcn.h>
#include <openssl/evp.h>
#endif
#include <nettle/md5.h>
#include <nettle/sha1.h>

namespace hashing {

// Chains over pieces: crc32(crc32(0, a), b) equals the CRC of a followed by b, because each of
// these libraries does the initial and final inversion itself.
std::uint32_t crc32(std::uint32_t crc, std::span<const std::uint8_t> data) {
#if defined(DISCCONV_HASH_ISAL)
    return crc32_gzip_refl(crc, data.data(), data.size());
#elif defined(DISCCONV_HASH_LIBDEFLATE)
    return libdeflate_crc32(crc, data.data(), data.size());
#else
    // crc32_z takes a size_t length, where zlib's plain crc32 takes a 32-bit one. The cast narrows
    // an unsigned long that holds a 32-bit value.
    return static_cast<std::uint32_t>(crc32_z(crc, data.data(), data.size()));
#endif
}

namespace {

#if defined(DISCCONV_HASH_OPENSSL)

// OpenSSL's digests, which beat Nettle's, loaded the first time a digest is wanted
// rather than with the program: loading libcrypto costs a process about 1.4 MiB, which
// a conversion that never hashes should not pay. Without it, Nettle does the work.
class libcrypto {
  public:
    // Null when libcrypto cannot be loaded.
    static const libcrypto* get() {
        // The static runs load() once, even with several threads arriving together, and remembers
        // a failure too, so the answer stays the same for the life of the process.
        static const libcrypto* const loaded = load();
        return loaded;
    }

    // The caller owns the returned context and gives it back through free(). EVP_MD_CTX_free
    // accepts null, so one branch covers both a failed allocation and a failed init.
    EVP_MD_CTX* start(const EVP_MD* md) const {
        EVP_MD_CTX* ctx = new_();
        if (ctx == nullptr || init_(ctx, md, nullptr) != 1) {
            free_(ctx);
            throw std::bad_alloc();
        }
        return ctx;
    }
    EVP_MD_CTX* copy(const EVP_MD_CTX* from) const {
        EVP_MD_CTX* ctx = new_();
        if (ctx == nullptr || copy_(ctx, from) != 1) {
            free_(ctx);
            throw std::bad_alloc();
        }
        return ctx;
    }
    void update(EVP_MD_CTX* ctx, std::span<const std::uint8_t> data) const {
        update_(ctx, data.data(), data.size());
    }
    // `out` must have room for the whole digest, 16 bytes for MD5 or 20 for SHA-1; the length
    // OpenSSL reports is dropped.
    void finish(EVP_MD_CTX* ctx, std::uint8_t* out) const {
        unsigned size = 0;
        final_(ctx, out, &size);
    }
    void free(EVP_MD_CTX* ctx) const { free_(ctx); }

    const EVP_MD* md5 = nullptr;
    const EVP_MD* sha1 = nullptr;

  private:
    static const libcrypto* load() {
        void* lib = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr) {
            return nullptr;
        }
        static libcrypto c;
        const auto bind = [lib](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
            return fn != nullptr;
        };
        // decltype takes the signature from OpenSSL's header without referring to the symbol, so
        // the program does not need libcrypto at link time.
        decltype(&EVP_MD_fetch) fetch = nullptr;
        if (!bind(fetch, "EVP_MD_fetch") || !bind(c.new_, "EVP_MD_CTX_new") ||
            !bind(c.free_, "EVP_MD_CTX_free") || !bind(c.init_, "EVP_DigestInit_ex") ||
            !bind(c.copy_, "EVP_MD_CTX_copy_ex") || !bind(c.update_, "EVP_DigestUpdate") ||
            !bind(c.final_, "EVP_DigestFinal_ex")) {
            dlclose(lib);
            return nullptr;
        }
        // Fetched once; every context after that starts from them.
        c.md5 = fetch(nullptr, "MD5", nullptr);
        // If either algorithm is unavailable, load() returns null and both digests fall back to
        // Nettle.
        c.sha1 = fetch(nullptr, "SHA1", nullptr);
        // Kept loaded to the end: the fetched algorithms live inside it.
        return c.md5 != nullptr && c.sha1 != nullptr ? &c : nullptr;
    }

    decltype(&EVP_MD_CTX_new) new_ = nullptr;
    decltype(&EVP_MD_CTX_free) free_ = nullptr;
    decltype(&EVP_DigestInit_ex) init_ = nullptr;
    decltype(&EVP_MD_CTX_copy_ex) copy_ = nullptr;
    decltype(&EVP_DigestUpdate) update_ = nullptr;
    decltype(&EVP_DigestFinal_ex) final_ = nullptr;
};

#endif

// A running digest: OpenSSL's when it is there, else Nettle's context `Ctx`.
template <class Ctx, void (*Init)(Ctx*), void (*Update)(Ctx*, std::size_t, const std::uint8_t*),
          void (*Digest)(Ctx*, std::size_t, std::uint8_t*)>
struct digest_state {
#if defined(DISCCONV_HASH_OPENSSL)
    // `md` selects the md5 or sha1 member of the loaded library. Just one of `evp` and `ctx` is
    // started.
    explicit digest_state(const EVP_MD* libcrypto::*md) {
        if (const libcrypto* c = libcrypto::get()) {
            evp = c->start(c->*md);
        } else {
            Init(&ctx);
        }
    }
    digest_state(const digest_state& other)
        : evp(other.evp != nullptr ? libcrypto::get()->copy(other.evp) : nullptr), ctx(other.ctx) {}
    // A memberwise assignment would leave two states freeing one `evp`; the public classes build a
    // new state instead.
    digest_state& operator=(const digest_state&) = delete;
    ~digest_state() {
        if (evp != nullptr) {
            libcrypto::get()->free(evp);
        }
    }
#else
    template <class Unused> explicit digest_state(Unused) {
        Init(&ctx);
    }
#endif

    void update(std::span<const std::uint8_t> data) {
#if defined(DISCCONV_HASH_OPENSSL)
        if (evp != nullptr) {
            libcrypto::get()->update(evp, data);
            return;
        }
#endif
        Update(&ctx, data.size(), data.data());
    }
    // Sum's size sets how many bytes Nettle writes, so it must be the digest's own length.
    template <class Sum> Sum finish() {
        Sum d{};
#if defined(DISCCONV_HASH_OPENSSL)
        if (evp != nullptr) {
            libcrypto::get()->finish(evp, d.data());
            return d;
        }
#endif
        Digest(&ctx, d.size(), d.data());
        return d;
    }

#if defined(DISCCONV_HASH_OPENSSL)
    EVP_MD_CTX* evp = nullptr;
#endif
    Ctx ctx{};
};

} // namespace

#if defined(DISCCONV_HASH_OPENSSL)
#define DISCCONV_DIGEST(member) &libcrypto::member
#else
#define DISCCONV_DIGEST(member) nullptr
#endif

struct md5::state : digest_state<md5_ctx, md5_init, md5_update, md5_digest> {
    state() : digest_state(DISCCONV_DIGEST(md5)) {}
};

struct sha1::state : digest_state<sha1_ctx, sha1_init, sha1_update, sha1_digest> {
    state() : digest_state(DISCCONV_DIGEST(sha1)) {}
};

#undef DISCCONV_DIGEST

void md5::update(std::span<const std::uint8_t> data) {
    s_->update(data);
}
md5_sum md5::finish() {
    return s_->finish<md5_sum>();
}
void sha1::update(std::span<const std::uint8_t> data) {
    s_->update(data);
}
sha1_sum sha1::finish() {
    return s_->finish<sha1_sum>();
}

md5::md5() : s_(std::make_unique<state>()) {}
md5::md5(const md5& other) : s_(std::make_unique<state>(*other.s_)) {}
// The new state is complete before the old one is released, so an exception leaves this digest as
// it was.
md5& md5::operator=(const md5& other) {
    if (this != &other) {
        s_ = std::make_unique<state>(*other.s_);
    }
    return *this;
}
// Defaulted here rather than in the header because unique_ptr can delete `state` only where the
// type is complete.
md5::~md5() = default;
// The source is left with a null s_; it must be assigned to before it is updated, finished or
// copied from again.
md5::md5(md5&&) noexcept = default;
md5& md5::operator=(md5&&) noexcept = default;
sha1::sha1() : s_(std::make_unique<state>()) {}
sha1::sha1(const sha1& other) : s_(std::make_unique<state>(*other.s_)) {}
sha1& sha1::operator=(const sha1& other) {
    if (this != &other) {
        s_ = std::make_unique<state>(*other.s_);
    }
    return *this;
}
sha1::~sha1() = default;
sha1::sha1(sha1&&) noexcept = default;
sha1& sha1::operator=(sha1&&) noexcept = default;

md5_sum md5_of(std::span<const std::uint8_t> data) {
    md5 h;
    h.update(data);
    return h.finish();
}

sha1_sum sha1_of(std::span<const std::uint8_t> data) {
    sha1 h;
    h.update(data);
    return h.finish();
}

// Writes the high nibble first, so the byte 0xA3 becomes "a3"; an empty digest gives an empty
// string.
std::string hex(std::span<const std::uint8_t> digest) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(digest.size() * 2);
    for (const std::uint8_t x : digest) {
        out += digits[x >> 4];
        out += digits[x & 0x0F];
    }
    return out;
}

} // namespace hashing
