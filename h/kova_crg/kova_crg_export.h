// Symbol visibility of libkova_crg.so: the library is built with hidden visibility, and only
// what is marked KOVA_CRG_EXPORT is part of its interface.
#pragma once

#define KOVA_CRG_EXPORT __attribute__((visibility("default")))
// A member of an exported class that is the library's own business (the parallel asks of the
// augmentation driver), kept out of the interface: hidden even though its class is exported.
#define KOVA_CRG_HIDDEN __attribute__((visibility("hidden")))
