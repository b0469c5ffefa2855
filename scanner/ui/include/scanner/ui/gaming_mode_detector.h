// Whether the user is playing, asked of the gaming-mode library Tressick (bound through family
// 100's delay-load map when the detector is made), so that a scheduled scan can step aside.
// Thread-safety: after construction only the availability flag is read; the library's answer
// is taken afresh on each call, from any thread.
#pragma once

class GamingModeDetector {
 public:
  GamingModeDetector();
  virtual ~GamingModeDetector() = default;

  // The library's state: 1 while gaming mode is on in an active user session.
  virtual int GetState();
  // False when the library is not available; else whether its state is 1.
  virtual bool IsGamingModeOn();
  bool IsAvailable() const { return available_; }

 private:
  bool available_ = false;
};
