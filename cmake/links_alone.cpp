// The entry point of the `<layer>_links_alone` programs: each links one layer's whole archive
// with only the layers below it, so that an undefined reference shows a call into a layer above.
// Built, never run.
int main() {
  return 0;
}
