// Texts of a program whose translation is incomplete.
namespace fixture {
void Show() {
  Tr("Hello %1");
  Tr("Kept");
  Tr("Missing");
}
} // namespace fixture
