/* A channel library that lacks six of its seven exports: a plug-in bound to it must not load. */
__declspec(dllexport) int VirtualChannelSetTunnel(void) {
  return 0;
}
