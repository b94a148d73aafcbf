/*
 * Gives the serialisable root's virtual destructor its one out-of-line definition.
 */
#include "framework/Base.h"

TVaskKestroBase::~TVaskKestroBase() = default;
