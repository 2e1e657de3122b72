#include "storage/ArcOwner.h"

// The one out-of-line member anchors the interface's type information here.
ArcFileOwner::~ArcFileOwner() = default;
