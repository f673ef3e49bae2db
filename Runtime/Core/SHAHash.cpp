#include "Core/SHAHash.h"

#include "Core/Archive.h"

FArchive& operator<<(FArchive& Ar, FSHAHash& Key)
{
    Ar.Serialize(Key.Hash, sizeof(Key.Hash));
    return Ar;
}
