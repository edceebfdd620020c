#pragma once
// Starting the approval window.
//
// The broker cannot show anything on the person's desktop itself: when
// something waits for the person, `ensure_window` has the launcher start the
// approval window in the person's login session, with a fresh single-use
// nonce the window must present on the consent socket and the options that
// say whether it gets a desktop of its own.
//
// A launch not answered by the window's connection within 15 s counts as
// lost; at most three launches are made within 60 s, after which launching
// stops (`give_up`) until something new needs the person. A launcher still
// busy with an earlier launch costs nothing: the launch is taken back and
// tried again at a later call. Any other launcher failure stops launching.
// A person in no login session (session 0) gets no launch at all.
//
// Why no window comes (a launcher failure, launches the launcher accepted
// whose windows never connected, no login session) is told once: a notice
// for the control app and a line at the console. The same cause again is
// not told again until a window connects or the person's recorded session
// changes, so a person whose messages keep waiting keeps the other notices.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "service/approvals.h"
#include "service/host_state.h"
#include "service/person.h"

namespace host {

/// A launch younger than or as old as this blocks a new one.
inline constexpr std::uint64_t kPendingLaunchMs = 15'000;
/// Launches older than this no longer count against the limit.
inline constexpr std::uint64_t kLaunchWindowMs = 60'000;
/// Launches within `kLaunchWindowMs`, at most.
inline constexpr std::size_t kLaunchesPerWindow = 3;

/// The bits of the packed window options: the window's own desktop (o),
/// the assistive window (a) and assistive input (i).
inline constexpr std::uint32_t kOwnDesktopFlag = 1u;
inline constexpr std::uint32_t kAssistiveWindowFlag = 1u << 8;
inline constexpr std::uint32_t kAssistiveInputFlag = 1u << 16;

/// Starts the person's approval window when something waits for the person,
/// no window is pending or connected, launching has not been given up, and
/// the person's login session is known and not 0. Any moment will do; it
/// does nothing otherwise. The launcher is called with the person's
/// `Approvals` lock held; the notice is recorded after it is released.
void ensure_window(HostState& host, const Person& person);

/// Records in `approvals` that a launched window connected at `now`: the
/// window is connected, the launches before it brought one, and what
/// stopped launching before is no longer the last word.
void window_connected(Approvals& approvals, std::uint64_t now);

}  // namespace host
