/*
 * Gives an error's kind from the dynamic type, through typeid.
 */
#include "core/error.h"

#include <typeinfo>

#include "core/type_names.h"

namespace core {

std::string Error::kind() const { return kind_name(typeid(*this)); }

}  // namespace core
