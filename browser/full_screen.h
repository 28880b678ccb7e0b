// The host window's full-screen flag and what a request does to it. Every
// way into or out of full screen (the page's setFullScreen, F11, the page's
// own Fullscreen API) goes through one FullScreenState, so they never
// disagree about where the window is. Host window's thread only.
#pragma once

namespace marvix {

enum class FullScreenStep {
    None,  // the window stays as it is
    Enter, // lay the window out over the screen
    Leave, // back to the normal placement
};

class FullScreenState {
public:
    bool on() const { return m_on; }
    // A request: 0 leave, 1 enter, 2 toggle. Returns the step it takes and
    // sets the flag accordingly. Another code, or a request for the state the
    // window is already in, takes no step.
    FullScreenStep request(int code);

private:
    bool m_on = false; // the window starts in its normal placement
};

} // namespace marvix
