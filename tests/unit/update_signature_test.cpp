// minisign verification of update packages, against signatures made by the
// real minisign tool at test time.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cinttypes>
#include <cstdio>

#include "lumivora/build_settings.hpp"
#include "lumivora/platform/update_package.hpp"
#include "update_test_support.hpp"

namespace lumivora::platform {
namespace {

using test::base64;
using test::MinisignKey;
using test::read_file;
using test::TempDir;
using test::write_file;

// Copies the text's bytes one for one, in the form verify_package takes for a package in memory.
std::vector<uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

class UpdateSignature : public ::testing::Test {
protected:
    void SetUp() override {
        // run returns -1 when the program cannot be spawned, so the test is skipped, not failed,
        // where minisign is absent.
        if (test::run({"minisign", "-v"}) < 0) GTEST_SKIP() << "minisign is not installed";
        // Each test makes a fresh key pair in its own temporary folder, so keys are never shared
        // between tests.
        key_.emplace(dir_, "release");
        package_text_ = "\x1f\x8b not really a package, but signed bytes all the same";
        package_file_ = dir_ / "package.tar.gz";
        // The same bytes exist twice: in this file, for minisign to sign, and in package_text_,
        // which verify checks in memory.
        write_file(package_file_, package_text_);
    }

    Result<void> verify(const std::string& signature, const std::string& offered = "0.3.0",
                        const std::string& package = "", bool require_version = false) {
        // An empty package argument means the fixture's own text, so an empty package cannot be
        // checked through this helper; the file test does that instead.
        auto bytes = bytes_of(package.empty() ? package_text_ : package);
        return verify_package(bytes, key_->public_text, signature, offered, require_version);
    }

    // The signature file with its trusted comment line replaced.
    std::string with_trusted_comment(const std::string& signature_b64, const std::string& comment) {
        // The decoded form is never longer than its Base64 text, so this buffer is large enough;
        // length receives the real size.
        std::vector<uint8_t> raw(signature_b64.size());
        size_t length = 0;
        sodium_base642bin(raw.data(), raw.size(), signature_b64.data(), signature_b64.size(), nullptr, &length,
                          nullptr, sodium_base64_VARIANT_ORIGINAL);
        std::string file(raw.begin(), raw.begin() + static_cast<long>(length));
        // The +1 skips the newline, so start lands on "trusted comment: ", which the replacement
        // writes back with the new comment.
        size_t start = file.find("\ntrusted comment: ") + 1;
        size_t end = file.find('\n', start);
        file.replace(start, end - start, "trusted comment: " + comment);
        // Only the comment changes. The signature lines stay as they were, so only a check that
        // covers the comment can notice.
        return base64(file);
    }

    TempDir dir_;
    // Held in an optional so the key is made in SetUp after the skip check; MinisignKey's
    // constructor throws when minisign fails.
    std::optional<MinisignKey> key_;
    std::string package_text_;
    std::filesystem::path package_file_;
};

TEST_F(UpdateSignature, GoodSignaturesPass) {
    EXPECT_TRUE(verify(key_->sign(package_file_, "timestamp:1\tfile:package.tar.gz\tversion:0.3.0")));
    EXPECT_TRUE(verify(key_->sign(package_file_, "timestamp:1\tversion:0.3.0", /*legacy=*/true)))
        << "the plain Ed form";
    // Without a version piece the signature passes unless one is required.
    auto unversioned = key_->sign(package_file_, "timestamp:1\tfile:package.tar.gz");
    EXPECT_TRUE(verify(unversioned));
    // With require_version set, a comment lacking a version piece fails.
    EXPECT_FALSE(verify(unversioned, "0.3.0", "", /*require_version=*/true));
}

TEST_F(UpdateSignature, SignedVersionMustBeTheOfferedOne) {
    struct Case {
        const char* comment;
        const char* offered;
        bool ok;
    } cases[] = {
        {"version:0.3.1", "0.3.0", false},
        {"version:v0.3.0", "0.3.0", true},
        {"timestamp:1\tversion:0.3.0\tversion:0.9.9", "0.3.0", true},  // the first piece counts
        {"version:0.3.0+build", "0.3.0", false},
        {"version:latest", "latest", true},   // neither parses: the texts must match
        {"version:latest", "0.3.0", false},
        {"timestamp:1 version:0.3.1", "0.3.0", true},  // not a tab-separated piece
    };
    // The rows expect: a leading v on the signed version is allowed; the first version piece
    // decides; a build part makes the signed version differ; versions that do not parse are
    // compared as text; and "version:" after a space is not a tab-separated piece, so no version
    // is checked.
    for (const auto& c : cases) {
        auto verdict = verify(key_->sign(package_file_, c.comment), c.offered);
        EXPECT_EQ(verdict.ok(), c.ok) << c.comment << " offered " << c.offered
                                      << (verdict ? "" : ": " + verdict.error().message);
    }
}

TEST_F(UpdateSignature, ForgeriesAndDamageAreRefused) {
    const std::string good = key_->sign(package_file_, "timestamp:1\tversion:0.3.0");
    const std::string good_legacy = key_->sign(package_file_, "timestamp:1\tversion:0.3.0", true);
    TempDir other_dir;
    MinisignKey other(other_dir, "other");
    const std::string by_other = other.sign(package_file_, "timestamp:1\tversion:0.3.0");

    std::string tampered = package_text_;
    // Flips the lowest bit of the last byte: the same length, one bit different.
    tampered.back() ^= 1;

    auto other_error = verify(by_other);
    ASSERT_FALSE(other_error);
    // The failure must name the cause, with a message containing "another key", not merely fail.
    EXPECT_NE(other_error.error().message.find("another key"), std::string::npos) << other_error.error().message;

    EXPECT_FALSE(verify(good, "0.3.0", tampered)) << "tampered package, prehashed";
    EXPECT_FALSE(verify(good_legacy, "0.3.0", tampered)) << "tampered package, plain";
    EXPECT_FALSE(verify(good, "0.3.0", package_text_ + "x")) << "appended byte";
    // Even one added space in the trusted comment must fail the check.
    EXPECT_FALSE(verify(with_trusted_comment(good, "timestamp:1\tversion:0.3.0 ")))
        << "a changed trusted comment breaks the global signature";
    // A forged version fails even when the offered version matches it.
    EXPECT_FALSE(verify(with_trusted_comment(good, "timestamp:1\tversion:9.9.9"), "9.9.9"));

    // Empty, non-Base64, single-line, line-shaped but invalid, and truncated signature files must
    // each give an error.
    for (const std::string& broken : {std::string(""), std::string("not base64!"), base64("one line only"),
                                      base64("c\nAAAA\ntrusted comment: x\nAAAA\n"), good.substr(0, good.size() - 4)}) {
        auto verdict = verify(broken);
        EXPECT_FALSE(verdict) << broken;
    }
    // The key must decode too.
    auto bytes = bytes_of(package_text_);
    // A key text that does not decode fails even with a good signature.
    EXPECT_FALSE(verify_package(bytes, "bm90IGEga2V5", good, "0.3.0"));
}

// A downloaded package is checked from its file, in pieces for the
// prehashed form and mapped for the legacy one, wherever the descriptor's
// offset stands.
TEST_F(UpdateSignature, PackagesInFilesAreCheckedTheSame) {
    // Larger than one read, so that the pieces must add up.
    std::string big(700 * 1024 + 17, '\0');
    // Random content makes every piece differ, so a piece read twice or skipped changes the
    // digest.
    randombytes_buf(big.data(), big.size());
    const std::filesystem::path big_file = dir_ / "big.tar.gz";
    write_file(big_file, big);
    std::string tampered = big;
    tampered[600 * 1024] ^= 1;
    const std::filesystem::path empty_file = dir_ / "empty.tar.gz";
    write_file(empty_file, "");

    // Each call rewrites one file and opens it with the given flags. The seek to the end checks
    // that verification does not depend on the descriptor's current offset.
    auto verify_file = [&](const std::string& content, const std::string& signature, int flags = O_RDWR) {
        const std::filesystem::path path = dir_ / "downloaded";
        write_file(path, content);
        int fd = ::open(path.c_str(), flags | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        (void)::lseek(fd, 0, SEEK_END);
        auto verdict = verify_package(PackageSource::file(fd), key_->public_text, signature, "0.3.0");
        ::close(fd);
        return verdict;
    };
    for (bool legacy : {false, true}) {
        const std::string form = legacy ? "legacy" : "prehashed";
        const std::string signature = key_->sign(big_file, "timestamp:1\tversion:0.3.0", legacy);
        auto good = verify_file(big, signature);
        EXPECT_TRUE(good) << form << ": " << (good ? "" : good.error().message);
        EXPECT_FALSE(verify_file(tampered, signature)) << form;
        EXPECT_FALSE(verify_file(big.substr(0, big.size() - 1), signature)) << form << ", one byte short";
        // A write-only descriptor cannot be read. The error must say "cannot read" rather than
        // report a bad signature.
        auto unreadable = verify_file(big, signature, O_WRONLY);
        ASSERT_FALSE(unreadable) << form;
        EXPECT_NE(unreadable.error().message.find("cannot read"), std::string::npos) << unreadable.error().message;

        const std::string for_empty = key_->sign(empty_file, "timestamp:1\tversion:0.3.0", legacy);
        EXPECT_TRUE(verify_file("", for_empty)) << form << ", an empty package";
        // The big package's signature must not pass for an empty package.
        EXPECT_FALSE(verify_file("", signature)) << form;
    }
}

// A package the extraction has read is checked against the digest of that
// one pass, which must cover every byte of it: also those after the
// archive's end, which the extraction never needs. Bytes a legacy signature
// covers are only taken from memory or from a sealed file.
TEST_F(UpdateSignature, TheExtractionsPassCoversTheWholePackage) {
    std::string noise(600 * 1024, '\0');
    randombytes_buf(noise.data(), noise.size());
    const auto archive = test::TarWriter().file("Lumivora/lumivora", "x", 0755).file("Lumivora/noise", noise).finish();
    const std::string archive_text(archive.begin(), archive.end());
    // Zero bytes and a "tail" follow the archive's end. Extraction never needs these bytes, but
    // the signature covers them.
    const std::string package = archive_text + std::string(300 * 1024, '\0') + "tail";
    write_file(dir_ / "archive.tar.gz", archive_text);
    write_file(dir_ / "package.tar.gz", package);
    const std::string comment = "timestamp:1\tversion:0.3.0";
    const std::string signed_whole = key_->sign(dir_ / "package.tar.gz", comment);
    const std::string signed_archive_only = key_->sign(dir_ / "archive.tar.gz", comment);
    const std::string legacy = key_->sign(dir_ / "package.tar.gz", comment, /*legacy=*/true);

    // BLAKE2b with a 64-byte output and no key, over the whole package. Each extraction must
    // report this digest and size.
    std::array<uint8_t, 64> whole{};
    crypto_generichash(whole.data(), whole.size(), reinterpret_cast<const uint8_t*>(package.data()), package.size(),
                       nullptr, 0);
    const auto bytes = bytes_of(package);
    const int file = ::open((dir_ / "package.tar.gz").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    // The memfd is sealed against writing, shrinking, growing and further seals, so its bytes
    // cannot change after they were checked.
    const int sealed = ::memfd_create("package", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    ASSERT_EQ(::write(sealed, package.data(), package.size()), static_cast<ssize_t>(package.size()));
    ASSERT_EQ(::fcntl(sealed, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL), 0);
    // A plain file is the one source refused for the legacy form. Its refusal must mention a
    // sealed copy.
    struct Case {
        const char* what;
        PackageSource source;
        bool legacy_accepted;
    } cases[] = {
        {"in memory", bytes, true},
        {"in a file", PackageSource::file(file), false},
        {"in a sealed file", PackageSource::file(sealed), true},
    };
    for (const auto& c : cases) {
        TempDir out;
        PackageDigest read;
        // Extraction records the size and digest of its single pass in read.
        auto extracted = extract_package(c.source, out.path(), nullptr, &read);
        ASSERT_TRUE(extracted) << c.what << ": " << extracted.error().message;
        EXPECT_EQ(read.size, package.size()) << c.what;
        EXPECT_EQ(read.blake2b, whole) << c.what;
        auto good = verify_package(c.source, read, key_->public_text, signed_whole, "0.3.0");
        EXPECT_TRUE(good) << c.what << ": " << good.error().message;
        // The archive-only signature fails, because the digest covers the trailing bytes too.
        EXPECT_FALSE(verify_package(c.source, read, key_->public_text, signed_archive_only, "0.3.0"))
            << c.what << ": the bytes after the archive count";
        auto bytes_signed = verify_package(c.source, read, key_->public_text, legacy, "0.3.0");
        EXPECT_EQ(bytes_signed.ok(), c.legacy_accepted) << c.what;
        if (!c.legacy_accepted && !bytes_signed) {
            EXPECT_NE(bytes_signed.error().message.find("sealed copy"), std::string::npos)
                << bytes_signed.error().message;
        }
    }
    ::close(file);
    ::close(sealed);
}

TEST_F(UpdateSignature, PublicKeyOfTheSettingsDecodes) {
    auto key = decode_public_key(key_->public_text);
    ASSERT_TRUE(key) << key.error().message;
    // The key id is written in the file's comment as minisign prints it: the
    // little-endian number in upper-case hex, without leading zeros (one key
    // in sixteen has a shorter comment).
    std::string pub = read_file(dir_ / "release.pub");
    uint64_t id = 0;
    // Assembles key_id bytes 7 down to 0, so byte 0 ends up lowest. For example, bytes
    // {1,0,0,0,0,0,0,0} give 1, printed as "1".
    for (int i = 7; i >= 0; --i) id = id << 8 | key->key_id[i];
    char hex[17];
    std::snprintf(hex, sizeof hex, "%" PRIX64, id);
    // A find result of 0 means the file begins with this exact comment line.
    EXPECT_EQ(pub.find("untrusted comment: minisign public key " + std::string(hex) + "\n"), 0u) << pub;
    // So does the one built into the product.
    EXPECT_TRUE(decode_public_key(build::update_pubkey));
}

}  // namespace
}  // namespace lumivora::platform
