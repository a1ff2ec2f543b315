#include "kova_route/kova_route.h"
