// Placeholder: being replaced by the real command.
#include "copying.h"
#include "copyerror.h"

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fputs("usage: rq54-copy SOURCE DEST\n", stderr);
        return 2;
    }
    rq54::LineStore source, dest;
    QByteArray sTmp, sTmp2;
    try {
        rq54::loadMassageSave(source, dest, QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2]), sTmp,
                              sTmp2);
    } catch (const rq54::CopyError &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
