#include "Base.h"

TVaskKestroBase::~TVaskKestroBase() = default;
