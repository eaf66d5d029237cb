#include "hash/hash.hpp"

#include <limits>
#include <new>

#if defined(DISCCONV_HASH_ISAL)
#include <isa-l/crc.h>
#elif defined(DISCCONV_HASH_LIBDEFLATE)
#include <libdeflate.h>
#else
#include <zlib.h>
#endif

#if defined(DISCCONV_HASH_OPENSSL)
#include <openssl/evp.h>
#else
#include <nettle/md5.h>
#include <nettle/sha1.h>
#endif

namespace hashing {

std::uint32_t crc32(std::uint32_t crc, std::span<const std::uint8_t> data) {
#if defined(DISCCONV_HASH_ISAL)
    return crc32_gzip_refl(crc, data.data(), data.size());
#elif defined(DISCCONV_HASH_LIBDEFLATE)
    return libdeflate_crc32(crc, data.data(), data.size());
#else
    return static_cast<std::uint32_t>(crc32_z(crc, data.data(), data.size()));
#endif
}

#if defined(DISCCONV_HASH_OPENSSL)

namespace {

// The algorithm fetched once; every context after that starts from it.
const EVP_MD* algorithm(const char* name) {
    const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    if (md == nullptr) {
        throw std::bad_alloc();
    }
    return md;
}

struct evp_state {
    explicit evp_state(const EVP_MD* md) : ctx(EVP_MD_CTX_new()) {
        if (ctx == nullptr || EVP_DigestInit_ex(ctx, md, nullptr) != 1) {
            EVP_MD_CTX_free(ctx);
            throw std::bad_alloc();
        }
    }
    evp_state(const evp_state& other) : ctx(EVP_MD_CTX_new()) {
        if (ctx == nullptr || EVP_MD_CTX_copy_ex(ctx, other.ctx) != 1) {
            EVP_MD_CTX_free(ctx);
            throw std::bad_alloc();
        }
    }
    evp_state& operator=(const evp_state& other) {
        if (this != &other && EVP_MD_CTX_copy_ex(ctx, other.ctx) != 1) {
            throw std::bad_alloc();
        }
        return *this;
    }
    ~evp_state() { EVP_MD_CTX_free(ctx); }

    void update(std::span<const std::uint8_t> data) {
        EVP_DigestUpdate(ctx, data.data(), data.size());
    }
    template <class Digest> Digest finish() {
        Digest d{};
        unsigned size = 0;
        EVP_DigestFinal_ex(ctx, d.data(), &size);
        return d;
    }

    EVP_MD_CTX* ctx;
};

} // namespace

struct md5::state : evp_state {
    state() : evp_state(md()) {}
    static const EVP_MD* md() {
        static const EVP_MD* const m = algorithm("MD5");
        return m;
    }
};

struct sha1::state : evp_state {
    state() : evp_state(md()) {}
    static const EVP_MD* md() {
        static const EVP_MD* const m = algorithm("SHA1");
        return m;
    }
};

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

#else

struct md5::state {
    state() { md5_init(&ctx); }
    md5_ctx ctx{};
};

struct sha1::state {
    state() { sha1_init(&ctx); }
    sha1_ctx ctx{};
};

void md5::update(std::span<const std::uint8_t> data) {
    md5_update(&s_->ctx, data.size(), data.data());
}
md5_sum md5::finish() {
    md5_sum d{};
    md5_digest(&s_->ctx, d.size(), d.data());
    return d;
}
void sha1::update(std::span<const std::uint8_t> data) {
    sha1_update(&s_->ctx, data.size(), data.data());
}
sha1_sum sha1::finish() {
    sha1_sum d{};
    sha1_digest(&s_->ctx, d.size(), d.data());
    return d;
}

#endif

md5::md5() : s_(std::make_unique<state>()) {}
md5::md5(const md5& other) : s_(std::make_unique<state>(*other.s_)) {}
md5& md5::operator=(const md5& other) {
    if (this != &other) {
        s_ = std::make_unique<state>(*other.s_);
    }
    return *this;
}
md5::~md5() = default;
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
