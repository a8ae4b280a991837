// libarchive's ZIP writer reaches the archive encryption (WinZip AES and traditional PKWARE,
// through nettle) by two tables of functions, `__archive_cryptor` and `__archive_hmac`, which it
// calls only when an encryption option is set. The agent writes plain and deflated entries and
// never sets one. These definitions, linked as objects ahead of libarchive's static archive, take
// the place of libarchive's own, so that neither its encryption objects nor nettle come into the
// agent (about 30 KiB on amd64, 49 KiB on armhf). Each entry fails, should it ever be called:
// libarchive then reports encryption as unavailable.
namespace {

extern "C" int ArchiveEncryptionUnavailable() { return -1; }

using ArchiveFunction = int (*)();

}  // namespace

extern "C" {
// struct archive_cryptor: PBKDF2-SHA1, then init, update and release for AES-CTR decryption and
// for AES-CTR encryption.
extern const ArchiveFunction __archive_cryptor[7];
const ArchiveFunction __archive_cryptor[7] = {
    ArchiveEncryptionUnavailable, ArchiveEncryptionUnavailable, ArchiveEncryptionUnavailable,
    ArchiveEncryptionUnavailable, ArchiveEncryptionUnavailable, ArchiveEncryptionUnavailable,
    ArchiveEncryptionUnavailable};
// struct archive_hmac: HMAC-SHA1 init, update, final and cleanup.
extern const ArchiveFunction __archive_hmac[4];
const ArchiveFunction __archive_hmac[4] = {ArchiveEncryptionUnavailable, ArchiveEncryptionUnavailable,
                                           ArchiveEncryptionUnavailable, ArchiveEncryptionUnavailable};
}
