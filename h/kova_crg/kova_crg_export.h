// Symbol visibility of libkova_crg.so: the library is built with hidden visibility, and only
// what is marked KOVA_CRG_EXPORT is part of its interface.
#pragma once

#define KOVA_CRG_EXPORT __attribute__((visibility("default")))
