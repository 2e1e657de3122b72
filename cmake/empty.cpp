// Anchor unit so that a library target always has at least one source.
namespace kelda_anchor {
int Anchor() { return 0; }
}  // namespace kelda_anchor
