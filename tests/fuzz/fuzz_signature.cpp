// minisign public-key and signature texts, and the package check. The first
// byte chooses: even, the rest is "<key>\n<signature>\n<version>\n<package>"
// read as they come; odd, the harness signs "<package>" with a key of its own
// and the trusted comment "<comment>" from "<comment>\n<version>\n<package>"
// (bit 1: the prehashed form, bit 2: a signed version required), so that a
// good signature always passes the signature checks and only the version
// check may refuse it.

#include <sodium.h>

#include <array>
#include <cstring>

#include "fuzz_support.hpp"
#include "lumivora/platform/update_package.hpp"

using namespace lumivora;
using namespace lumivora::platform;

namespace {

// Encodes with libsodium's original base64 alphabet. The length macro makes room for the zero byte
// that sodium_bin2base64 writes after the text; for 3 bytes that is 4 characters plus the zero, 5
// in all, cut back to 4.
std::string base64(const void* bytes, size_t size) {
    std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), static_cast<const unsigned char*>(bytes), size,
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating zero
    return out;
}
std::string base64(std::string_view text) { return base64(text.data(), text.size()); }

// A fixed Ed25519 key pair built from a constant seed, so every run signs with the same key.
// key_text is the public key in minisign's text form, base64-encoded once more as a whole, the way
// verify_package is handed it in odd mode.
struct Signer {
    std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> public_key{};
    std::array<uint8_t, crypto_sign_SECRETKEYBYTES> secret_key{};
    std::array<uint8_t, 8> key_id{1, 2, 3, 4, 5, 6, 7, 8};
    std::string key_text;

    Signer() {
        // libsodium must be initialised before any other call; if that fails, the run aborts
        // instead of fuzzing an unready library.
        if (sodium_init() < 0) std::abort();
        std::array<uint8_t, crypto_sign_SEEDBYTES> seed{};
        crypto_sign_seed_keypair(public_key.data(), secret_key.data(), seed.data());
        // The packed key is a two-byte algorithm tag, the 8-byte key id and the 32-byte Ed25519
        // public key: 42 bytes before base64.
        std::string packed = "Ed";
        packed.append(reinterpret_cast<const char*>(key_id.data()), key_id.size());
        packed.append(reinterpret_cast<const char*>(public_key.data()), public_key.size());
        key_text = base64("untrusted comment: minisign public key 0807060504030201\n" + base64(packed) + "\n");
    }

    // Builds a minisign signature text. The prehashed form signs the 64-byte BLAKE2b digest of the
    // package and is tagged "ED"; the plain form signs the package itself and is tagged "Ed". A
    // second, global signature covers the first signature's 64 bytes followed by the trusted
    // comment, which binds the comment to the package signature. The whole text is then
    // base64-encoded, like key_text.
    std::string sign(std::string_view package, std::string_view comment, bool prehashed) const {
        std::array<uint8_t, crypto_generichash_BYTES_MAX> digest{};
        std::string_view message = package;
        if (prehashed) {
            crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const uint8_t*>(package.data()),
                               package.size(), nullptr, 0);
            message = {reinterpret_cast<const char*>(digest.data()), digest.size()};
        }
        std::array<uint8_t, crypto_sign_BYTES> signature{};
        crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const uint8_t*>(message.data()),
                             message.size(), secret_key.data());
        // The tag tells the verifier whether to hash the package before checking. A wrong tag
        // would make the verifier check a different message, so the signature would fail.
        std::string packed = prehashed ? "ED" : "Ed";
        packed.append(reinterpret_cast<const char*>(key_id.data()), key_id.size());
        packed.append(reinterpret_cast<const char*>(signature.data()), signature.size());

        // The global signature covers the package signature followed by the comment text, with no
        // separator between them.
        std::string global_message(reinterpret_cast<const char*>(signature.data()), signature.size());
        global_message += comment;
        std::array<uint8_t, crypto_sign_BYTES> global{};
        crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const uint8_t*>(global_message.data()),
                             global_message.size(), secret_key.data());
        return base64("untrusted comment: signature from the fuzzer\n" + base64(packed) + "\ntrusted comment: " +
                      std::string(comment) + "\n" + base64(global.data(), global.size()) + "\n");
    }
};

// Views the text as bytes without copying, so the view is valid only while the text's storage
// lives.
std::span<const uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An empty input has no mode byte and is skipped.
    if (size == 0) return 0;
    const uint8_t mode = data[0];
    std::string_view text = fuzz::as_text(data + 1, size - 1);

    // Even mode feeds arbitrary texts in. The key is also parsed on its own, so the key parser is
    // exercised even when verification stops earlier. The only property checked is that every
    // refusal carries a reason.
    if ((mode & 1) == 0) {
        auto parts = fuzz::fields(text, 4);
        (void)decode_public_key(parts[0]);
        // Here bit 1 of the mode goes to the last parameter, the one that odd mode takes from bit
        // 2.
        auto verdict = verify_package(bytes_of(parts[3]), parts[0], parts[1], parts[2], mode & 2);
        if (!verdict) fuzz::check(!verdict.error().message.empty(), "a refusal without a reason");
        return 0;
    }

    // A function-local static is built once, on first use, so the key pair is made once per
    // process and not once per input.
    static const Signer signer;
    auto parts = fuzz::fields(text, 3);
    const std::string_view comment = parts[0], version = parts[1], package = parts[2];
    const std::string signature = signer.sign(package, comment, mode & 2);
    auto verdict = verify_package(bytes_of(package), signer.key_text, signature, version, mode & 4);
    if (!verdict) {
        const std::string& why = verdict.error().message;
        // The only refusals allowed for a freshly made signature are the two version messages. Any
        // other reason aborts the run, and the reason is printed.
        const bool version_refusal = why.starts_with("version mismatch") || why.find("does not name the version") != std::string::npos;
        fuzz::check(version_refusal, "a good signature is refused", why);
    }
    // The same signature over other bytes never passes.
    std::string other(package);
    // Appending one byte changes the signed message, or its digest in prehashed form. This refusal
    // must hold whatever the version check decides.
    other.push_back('\x01');
    auto tampered = verify_package(bytes_of(other), signer.key_text, signature, version, mode & 4);
    fuzz::check(!tampered.ok(), "a signature passes for other bytes");
    return 0;
}
