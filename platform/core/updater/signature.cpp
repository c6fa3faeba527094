// minisign signatures, checked with libsodium. The check reads the package
// bytes as a whole, or takes their BLAKE2b-512 digest. A downloaded package
// lies in a file that other processes of the user's can write to, so the
// digest it is checked against is the one the extraction took in its one
// pass over the file (extract.cpp), before anything is swapped: what was
// extracted is what was signed. A legacy signature needs the bytes whole,
// which come from a sealed copy.

#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lumivora/platform/update_package.hpp"
#include "lumivora/semver.hpp"
#include "package_file.hpp"

namespace lumivora::platform {

namespace {

bool sodium_ready() {
    // The function-local static runs sodium_init once, on first use. A negative result makes every
    // later call report false, so every decode and check fails.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Strict standard Base64 with padding; nothing when the text is not that.
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text) {
    if (!sodium_ready()) return std::nullopt;
    // This size is an upper bound for the decoded bytes: each 4 Base64 characters give 3 bytes,
    // plus 3 spare. For 88 characters, 66 + 3 = 69 bytes are reserved, and the vector is then cut
    // to the real length.
    std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
    size_t length = 0;
    const char* end = nullptr;
    // With an end pointer passed in, sodium stops at the first character it cannot take and still
    // succeeds. Requiring end to reach the end of the text rejects trailing characters, such as a
    // stray line feed.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    out.resize(length);
    return out;
}

// The lines of a minisign file: `count` lines separated by line feeds, one
// final line feed allowed.
std::optional<std::vector<std::string>> lines_of(std::string_view text, size_t count) {
    // One trailing line feed is dropped: "a\nb\n" gives two lines, while "a\nb\n\n" gives three,
    // the last one empty, and fails the count.
    if (text.ends_with('\n')) text.remove_suffix(1);
    std::vector<std::string> lines;
    for (;;) {
        size_t end = text.find('\n');
        lines.emplace_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    if (lines.size() != count) return std::nullopt;
    return lines;
}

// This is the decoded signature file. Its first line is an untrusted comment that is ignored. The
// second gives the algorithm, key id and signature. The third is the trusted comment. The fourth
// is the global signature over the signature followed by the trusted comment.
struct Signature {
    bool prehashed = false;
    std::array<uint8_t, 8> key_id{};
    std::array<uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<uint8_t, 64> global_signature{};
};

Result<Signature> decode_signature(std::string_view text) {
    const Error undecodable{"the update signature cannot be decoded"};
    auto file = base64_decode(text);
    if (!file) return undecodable;
    // The whole signature text is itself Base64, and it decodes to the four text lines; the second
    // and fourth of these lines are Base64 again.
    auto lines = lines_of(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()), 4);
    if (!lines) return undecodable;

    auto packed = base64_decode((*lines)[1]);
    // The 74 bytes are 2 algorithm bytes, an 8-byte key id and a 64-byte Ed25519 signature. "Ed"
    // signs the package bytes themselves; "ED" signs their BLAKE2b-512 digest.
    if (!packed || packed->size() != 74) return undecodable;
    Signature sig;
    if (std::memcmp(packed->data(), "Ed", 2) == 0) {
        sig.prehashed = false;
    } else if (std::memcmp(packed->data(), "ED", 2) == 0) {
        sig.prehashed = true;
    } else {
        return undecodable;
    }
    std::memcpy(sig.key_id.data(), packed->data() + 2, 8);
    std::memcpy(sig.signature.data(), packed->data() + 10, 64);

    constexpr std::string_view prefix = "trusted comment: ";
    if (!(*lines)[2].starts_with(prefix)) return undecodable;
    sig.trusted_comment = (*lines)[2].substr(prefix.size());

    auto global = base64_decode((*lines)[3]);
    if (!global || global->size() != 64) return undecodable;
    std::memcpy(sig.global_signature.data(), global->data(), 64);
    return sig;
}

std::string without_leading_v(std::string_view text) {
    while (text.starts_with('v')) text.remove_prefix(1);
    return std::string(text);
}

Result<void> check_signed_version(const std::string& trusted_comment, std::string_view offered, bool required) {
    std::optional<std::string> signed_version;
    std::string_view rest = trusted_comment;
    for (;;) {
        // The trusted comment is split on tabs, and the first piece beginning "version:" is used.
        // For example, "file:pkg.tar\tversion:v2.0.1" gives "v2.0.1".
        size_t tab = rest.find('\t');
        std::string_view piece = rest.substr(0, tab);
        if (piece.starts_with("version:")) {
            signed_version = std::string(piece.substr(8));
            break;
        }
        if (tab == std::string_view::npos) break;
        rest.remove_prefix(tab + 1);
    }
    // Without a version in the comment, the check passes unless the caller requires one.
    if (!signed_version) {
        if (required) return Error{"the update signature does not name the version it was made for"};
        return {};
    }
    auto a = parse_version(without_leading_v(*signed_version));
    auto b = parse_version(without_leading_v(offered));
    // When both sides parse as versions, "v2.0.1" and "2.0.1" are the same. If either side fails
    // to parse, the raw strings must be equal, any v included.
    const bool same = (a && b) ? *a == *b : *signed_version == offered;
    if (!same) {
        return Error{"version mismatch between signature and manifest: signed for " + *signed_version + ", offered " +
                     std::string(offered)};
    }
    return {};
}

std::string system_error(const std::string& what, int error) { return what + ": " + std::strerror(error); }

// BLAKE2b-512 of the package, read from a file in pieces.
Result<std::array<uint8_t, crypto_generichash_BYTES_MAX>> digest_of(const PackageSource& package) {
    // crypto_generichash_BYTES_MAX is 64, so this is the unkeyed BLAKE2b-512 digest that a
    // prehashed signature signs.
    std::array<uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, digest.size());
    if (!package.in_file()) {
        crypto_generichash_update(&state, package.bytes().data(), package.bytes().size());
    } else {
        std::vector<uint8_t> buffer(256 * 1024);
        for (off_t offset = 0;;) {
            // pread always starts from offset 0 and ignores the descriptor's position, so earlier
            // reads of the same descriptor do not move where the digest begins.
            ssize_t got = ::pread(package.fd(), buffer.data(), buffer.size(), offset);
            if (got < 0) {
                if (errno == EINTR) continue;
                return Error{system_error("cannot read the downloaded update", errno)};
            }
            if (got == 0) break;
            crypto_generichash_update(&state, buffer.data(), static_cast<size_t>(got));
            offset += got;
        }
    }
    crypto_generichash_final(&state, digest.data(), digest.size());
    return digest;
}

// The legacy form signs the bytes themselves, which libsodium takes in one
// piece: a file is mapped whole, its pages coming from the page cache (and
// going back to it under pressure) rather than from the heap.
class MappedPackage {
public:
    static Result<MappedPackage> of(const PackageSource& package) {
        MappedPackage mapped;
        if (!package.in_file()) {
            mapped.bytes_ = package.bytes();
            return mapped;
        }
        struct stat st {};
        if (::fstat(package.fd(), &st) != 0) return Error{system_error("cannot read the downloaded update", errno)};
        // An empty file is not mapped, because mmap rejects a length of zero. The empty span is
        // then verified as a zero-length message.
        if (st.st_size == 0) return mapped;
        // The mapping is read-only and private. It is held until the destructor unmaps it, so the
        // whole package stays one contiguous span for the single verify call.
        void* at = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, package.fd(), 0);
        if (at == MAP_FAILED) return Error{system_error("cannot read the downloaded update", errno)};
        ::madvise(at, static_cast<size_t>(st.st_size), MADV_SEQUENTIAL);
        mapped.bytes_ = {static_cast<const uint8_t*>(at), static_cast<size_t>(st.st_size)};
        mapped.mapped_ = true;
        return mapped;
    }
    MappedPackage(MappedPackage&& other) noexcept
        : bytes_(std::exchange(other.bytes_, {})), mapped_(std::exchange(other.mapped_, false)) {}
    // Move assignment is deleted so that a mapped span is never overwritten without being
    // unmapped. Moving out empties the source, so only one destructor unmaps.
    MappedPackage& operator=(MappedPackage&&) = delete;
    ~MappedPackage() {
        if (mapped_) ::munmap(const_cast<uint8_t*>(bytes_.data()), bytes_.size());
    }
    std::span<const uint8_t> bytes() const { return bytes_; }

private:
    MappedPackage() = default;
    std::span<const uint8_t> bytes_;
    bool mapped_ = false;
};

}  // namespace

Result<MinisignPublicKey> decode_public_key(std::string_view text) {
    const Error undecodable{"the update public key cannot be decoded"};
    auto file = base64_decode(text);
    if (!file) return undecodable;
    auto lines = lines_of(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()), 2);
    if (!lines) return undecodable;
    auto packed = base64_decode((*lines)[1]);
    // The 42 bytes are "Ed", an 8-byte key id and a 32-byte Ed25519 public key. A key is accepted
    // only with the "Ed" tag, whichever form the signature takes.
    if (!packed || packed->size() != 42 || std::memcmp(packed->data(), "Ed", 2) != 0) return undecodable;
    MinisignPublicKey key;
    std::memcpy(key.key_id.data(), packed->data() + 2, 8);
    std::memcpy(key.key.data(), packed->data() + 10, 32);
    return key;
}

namespace {

struct Checked {
    MinisignPublicKey key;
    Signature sig;
};

Result<Checked> decode_and_match(std::string_view public_key_text, std::string_view signature_text) {
    if (!sodium_ready()) return Error{"the signature check cannot start (libsodium)"};
    auto key = decode_public_key(public_key_text);
    if (!key) return key.error();
    auto sig = decode_signature(signature_text);
    if (!sig) return sig.error();
    // A key id that differs is rejected here with its own message, before any cryptographic check.
    if (sig->key_id != key->key_id) return Error{"the update was signed with another key"};
    return Checked{*key, std::move(*sig)};
}

// The signature over `message` (the digest, or the bytes), then the global
// signature and the signed version.
Result<void> finish_check(const Checked& checked, std::span<const uint8_t> message, std::string_view offered_version,
                          bool require_signed_version) {
    const auto& [key, sig] = checked;
    // The first verification covers the package or its digest. The second covers the signature
    // followed by the trusted comment, so the comment cannot be altered or paired with another
    // signature. The version is checked only after both pass.
    if (crypto_sign_verify_detached(sig.signature.data(), message.data(), message.size(), key.key.data()) != 0) {
        return Error{"the update signature does not match the package"};
    }
    std::vector<uint8_t> global(sig.signature.begin(), sig.signature.end());
    global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
    if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(), key.key.data()) != 0) {
        return Error{"the update signature's trusted comment has been altered"};
    }
    return check_signed_version(sig.trusted_comment, offered_version, require_signed_version);
}

}  // namespace

Result<SignedForm> signed_form(std::string_view public_key_text, std::string_view signature_text) {
    auto checked = decode_and_match(public_key_text, signature_text);
    if (!checked) return checked.error();
    // This tells the caller which form the signature takes without reading any package bytes: "ED"
    // gives digest and "Ed" gives bytes.
    return checked->sig.prehashed ? SignedForm::digest : SignedForm::bytes;
}

Result<void> verify_package(const PackageSource& package, std::string_view public_key_text,
                            std::string_view signature_text, std::string_view offered_version,
                            bool require_signed_version) {
    auto checked = decode_and_match(public_key_text, signature_text);
    if (!checked) return checked.error();
    // This overload reads the package itself: a prehashed signature gets a digest taken in pieces,
    // and a legacy one maps the package whole.
    if (checked->sig.prehashed) {
        auto digest = digest_of(package);
        if (!digest) return digest.error();
        return finish_check(*checked, *digest, offered_version, require_signed_version);
    }
    auto mapped = MappedPackage::of(package);
    if (!mapped) return mapped.error();
    return finish_check(*checked, mapped->bytes(), offered_version, require_signed_version);
}

Result<void> verify_package(const PackageSource& package, const PackageDigest& read,
                            std::string_view public_key_text, std::string_view signature_text,
                            std::string_view offered_version, bool require_signed_version) {
    auto checked = decode_and_match(public_key_text, signature_text);
    if (!checked) return checked.error();
    // A prehashed signature is checked against the digest the caller took during its own read; the
    // package is not read again here.
    if (checked->sig.prehashed) return finish_check(*checked, read.blake2b, offered_version, require_signed_version);

    // The bytes themselves: only where no other process can change them
    // between this check and the extraction's pass.
    if (package.in_file() && !is_sealed_package_copy(package.fd())) {
        return Error{"a legacy update signature is only checked on a sealed copy of the package"};
    }
    auto mapped = MappedPackage::of(package);
    if (!mapped) return mapped.error();
    // A size that differs from what the extraction's pass read means the mapped bytes are not the
    // bytes that pass read, so the check stops before verifying.
    if (mapped->bytes().size() != read.size) return Error{"the update package changed while it was read"};
    return finish_check(*checked, mapped->bytes(), offered_version, require_signed_version);
}

}  // namespace lumivora::platform
