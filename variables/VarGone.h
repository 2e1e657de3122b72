// The notice a variable gives as it goes, so that what names it elsewhere
// (the network's variable tags) names nothing from then on. Defined with the
// variable (Var.cpp).
#pragma once

namespace kelda {

class VAR;

using VarGoneFn = void (*)(VAR* var);
// The function every variable calls from its destructor (null: none).
void SetVarGoneHook(VarGoneFn fn);

}  // namespace kelda
