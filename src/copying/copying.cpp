#include "copying.h"

#include "bigmemory.h"
#include "copyerror.h"
#include "kernels.h"

#include <vector>

namespace rq54 {

namespace {

void massage(const LineStore &meSource, LineStore &meDest, QByteArray &sTmp, QByteArray &sTmp2)
{
    // Massaging line by line equals one pass over the whole text: the massage leaves CR and LF as
    // they are, so massaging the lines joined by CR LF gives the massaged lines joined by CR LF.
    // The destination is emptied first, as the line-by-line pass does, which also frees its old
    // text before the new one is made.
    meDest.Clear();
    const qint64 count = meSource.Count();
    if (count == 0)
        return;
    const QByteArrayView source = meSource.bytes();
    const qint64 lastStart = meSource.byteOffset({count - 1, 0});

    QByteArray out(source.size() + qsizetype(kernels::kMassageSlack), Qt::Uninitialized);
    char *const o = out.data();
    adviseHugePages(o, size_t(out.size()));
    // In two parts, so that the massaged last line can be told apart for sTmp2.
    const std::size_t head = kernels::massage(source.data(), std::size_t(lastStart), o);
    const std::size_t tail =
        kernels::massage(source.data() + lastStart, std::size_t(source.size() - lastStart), o + head);
    out.resize(qsizetype(head + tail));

    // Each source line gives at least one destination line, more only where CR 'a'... LF became CR LF.
    std::vector<qint64> starts;
    starts.reserve(std::size_t(count) + 1);
    adviseHugePages(starts.data(), starts.capacity() * sizeof(qint64));
    starts.push_back(0);
    kernels::appendLineStarts(out.constData(), 0, std::size_t(out.size()), starts);

    QByteArray lastLine = meSource[count - 1].toByteArray();
    QByteArray lastMassaged(out.constData() + head, qsizetype(tail) - 2);
    meDest.adopt(std::move(out), std::move(starts));
    sTmp = std::move(lastLine);
    sTmp2 = std::move(lastMassaged);
}

} // namespace

void massageLines(const LineStore &meSource, LineStore &meDest, QByteArray &sTmp, QByteArray &sTmp2)
{
    withOutOfMemoryReported([&] { massage(meSource, meDest, sTmp, sTmp2); });
}

void loadMassageSave(LineStore &meSource, LineStore &meDest, const FilePath &sPathNNameSource,
                     const FilePath &sPathNNameDest, QByteArray &sTmp, QByteArray &sTmp2)
{
    // Each step reports running out of memory as "Out of memory"; the destination file is not
    // touched before the save, which allocates nothing of size.
    meSource.LoadFromFile(sPathNNameSource);
    massageLines(meSource, meDest, sTmp, sTmp2);
    meDest.SaveToFile(sPathNNameDest);
}

} // namespace rq54
