#pragma once
// Resource ids of tarvelo-gui.rc (read by the resource compiler too: defines only).
#define IDI_TARVELO_ON 101   // emulation on: a green disc with a wave
#define IDI_TARVELO_OFF 102  // emulation off: a grey disc
