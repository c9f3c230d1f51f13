#include "storefiles.h"

#include "copyerror.h"
#include "destinationwriter.h"
#include "linestore.h"
#include "sourcefile.h"

namespace rq54 {

void LoadFromFile(LineStore &store, const FilePath &path)
{
    withOutOfMemoryReported([&] { store.setFileBytes(readSource(path)); });
}

void SaveToFile(const LineStore &store, const FilePath &path)
{
    withOutOfMemoryReported([&] { writeDestination(path, store.bytes()); });
}

} // namespace rq54
