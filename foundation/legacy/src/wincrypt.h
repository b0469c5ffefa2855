// The part of the Windows CryptoAPI that build 4.0 drives: verify-only provider contexts of the
// Enhanced RSA and AES provider (under its current and its older "(Prototype)" name), MD5, SHA-1
// and SHA-256 hash objects computed with OpenSSL, and Base64 text of bytes. Handles are checked:
// an unknown or released handle fails with ERROR_INVALID_HANDLE (providers) or NTE_BAD_HASH
// (hashes), never crashes. Thread-safe; one hash object must not be fed from two threads at once.
#pragma once

#include "win32/base.h"

using HCRYPTPROV = ULONG_PTR;
using HCRYPTHASH = ULONG_PTR;
using HCRYPTKEY = ULONG_PTR;
using ALG_ID = unsigned int;

constexpr DWORD PROV_RSA_FULL = 1;
constexpr DWORD PROV_RSA_AES = 24;
constexpr DWORD CRYPT_VERIFYCONTEXT = 0xF0000000;

constexpr ALG_ID CALG_MD5 = 0x8003;
constexpr ALG_ID CALG_SHA1 = 0x8004;
constexpr ALG_ID CALG_SHA_256 = 0x800C;

constexpr DWORD HP_ALGID = 1;
constexpr DWORD HP_HASHVAL = 2;
constexpr DWORD HP_HASHSIZE = 4;

constexpr DWORD CRYPT_STRING_BASE64 = 0x00000001;
constexpr DWORD CRYPT_STRING_NOCRLF = 0x40000000;

constexpr LPCWSTR MS_ENH_RSA_AES_PROV = u"Microsoft Enhanced RSA and AES Cryptographic Provider";
constexpr LPCWSTR MS_ENH_RSA_AES_PROV_XP =
    u"Microsoft Enhanced RSA and AES Cryptographic Provider (Prototype)";

// CryptoAPI errors (HRESULT values, reported through GetLastError).
constexpr DWORD NTE_BAD_UID = 0x80090001;
constexpr DWORD NTE_BAD_HASH = 0x80090002;
constexpr DWORD NTE_BAD_ALGID = 0x80090008;
constexpr DWORD NTE_BAD_FLAGS = 0x80090009;
constexpr DWORD NTE_BAD_TYPE = 0x8009000A;
constexpr DWORD NTE_BAD_HASH_STATE = 0x8009000C;
constexpr DWORD NTE_PROV_TYPE_NOT_DEF = 0x80090017;
constexpr DWORD NTE_KEYSET_NOT_DEF = 0x80090019;

// Only verify-only contexts (CRYPT_VERIFYCONTEXT, no key container) of a known provider name (or
// null: the type's default) and matching type. NTE_KEYSET_NOT_DEF for an unknown name,
// NTE_PROV_TYPE_NOT_DEF for a wrong type, NTE_BAD_FLAGS for other flags.
BOOL CryptAcquireContextW(HCRYPTPROV* provider, LPCWSTR container, LPCWSTR providerName,
                          DWORD providerType, DWORD flags);
BOOL CryptReleaseContext(HCRYPTPROV provider, DWORD flags);
// Keyless hashes only (key 0, flags 0).
BOOL CryptCreateHash(HCRYPTPROV provider, ALG_ID algorithm, HCRYPTKEY key, DWORD flags,
                     HCRYPTHASH* hash);
// NTE_BAD_HASH_STATE once the value has been read.
BOOL CryptHashData(HCRYPTHASH hash, const BYTE* data, DWORD size, DWORD flags);
// HP_HASHSIZE and HP_ALGID (a DWORD) and HP_HASHVAL (finishes the hash). data null: *size is set
// to the size needed; too small a buffer gives ERROR_MORE_DATA.
BOOL CryptGetHashParam(HCRYPTHASH hash, DWORD param, BYTE* data, DWORD* size, DWORD flags);
BOOL CryptDestroyHash(HCRYPTHASH hash);

// CRYPT_STRING_BASE64, with CRYPT_STRING_NOCRLF no line breaks (otherwise CR LF after every 64
// characters and at the end). text null: *chars is set to the characters needed with the NUL;
// else the text is written, *chars set to its length without the NUL (ERROR_MORE_DATA when it
// does not fit).
BOOL CryptBinaryToStringW(const BYTE* data, DWORD size, DWORD flags, LPWSTR text, DWORD* chars);
