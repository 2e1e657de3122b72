// The shared archive library is the whole of kelda_core; this unit only gives
// the target a source of its own.
namespace kelda_anchor {
int ModuleAnchor() { return 0; }
}  // namespace kelda_anchor
