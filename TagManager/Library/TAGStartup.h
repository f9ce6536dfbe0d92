#pragma once

// What the tag manager sets up when the process starts: the container schema's extension
// registries (with the serving value extension made known to the protobuf runtime) and the lookup
// of the advertising-identifier provider. Called explicitly by the program, once, before anything
// else of the tag manager runs; later calls do nothing.
void TAGRegisterAtProcessStart();
