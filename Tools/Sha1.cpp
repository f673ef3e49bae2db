// SHA-1 through OpenSSL's one-shot digest call; see Sha1.h.
#include "Sha1.h"

#include <openssl/evp.h>

#include "Core/Check.h"

namespace PellarnTool
{
FSHAHash Sha1Of(const uint8* Data, size_t Size)
{
    FSHAHash Key;
    unsigned char Digest[EVP_MAX_MD_SIZE];
    unsigned int Length = 0;
    // Fails only when libcrypto cannot provide SHA-1 at all, which no input
    // can cause.
    TSL_CHECK(EVP_Digest(Data, Size, Digest, &Length, EVP_sha1(), nullptr) == 1 && Length == 20);
    for (int32 Index = 0; Index < 20; ++Index)
    {
        Key.Hash[Index] = Digest[Index];
    }
    return Key;
}
}  // namespace PellarnTool
