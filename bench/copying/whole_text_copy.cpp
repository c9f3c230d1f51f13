// SPDX-License-Identifier: MIT
// The window's way of copying, from the command line: whole-text-copy SOURCE DEST loads the whole
// source into a line store, massages it into another and saves that, as "Do it" does. For the
// benchmark's check that rq54-copy, which streams, writes the very same bytes on large files.

#include "copyerror.h"
#include "copying.h"
#include "linestore.h"

#include <QByteArray>

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fputs("usage: whole-text-copy SOURCE DEST\n", stderr);
        return 2;
    }
    rq54::LineStore meSource;
    rq54::LineStore meDest;
    rq54::LineText sTmp;
    rq54::LineText sTmp2;
    try {
        rq54::loadMassageSave(meSource, meDest, rq54::FilePath::fromNative(QByteArray(argv[1])),
                              rq54::FilePath::fromNative(QByteArray(argv[2])), sTmp, sTmp2);
    } catch (const rq54::CopyError &e) {
        std::fprintf(stderr, "whole-text-copy: %s\n", e.what());
        return 1;
    }
    return 0;
}
