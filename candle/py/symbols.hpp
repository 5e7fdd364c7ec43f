// getFutureName and getOptionName: natively for plain str lines, through
// Python objects otherwise.
#pragma once

#include "native.hpp"

namespace qv::candle::py {

py::object get_future_name(const Call& c, const Own& own);
py::object get_option_name(const Call& c, const Own& own);

}  // namespace qv::candle::py
