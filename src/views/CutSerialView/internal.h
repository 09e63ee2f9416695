#pragma once
// Steps shared by the single connection and the fleet drivers (one algorithm per Part, run on
// whichever link serves).
#include <memory>
#include <string>

#include "views/CutSerialView/CutSerialView.h"

namespace views::CutSerialView::detail {

// A value as a line text: texts unchanged, false-like values "", others their text form;
// stripped of Unicode white space.
std::string line_text(const Json& value);

// Reader of one link; `fixed` is the single connection's port (null: the link's current one).
void reader_loop(SerialLink& L, std::shared_ptr<serial::SerialPort> fixed, std::shared_ptr<EventQueue> queue,
                 _SerialFleetDriver* fleet);
// Connect steps 10 to 22 on an open-able link (lock held by the caller). Throws; a port
// opened before a later step failed is closed again and `_ser` cleared.
void open_link(SerialLink& L, const std::string& port, int64_t baud, std::shared_ptr<_SerialFleetDriver> fleet);
// Disconnect steps 3 to 6.
void close_link(SerialLink& L);
// Sending algorithm, steps 3 to 8, for a line text that is not empty.
async::Awaitable<Result> send_text(SerialLink& L, const std::string& text);
async::Awaitable<Result> send_line(SerialLink& L, const Json& line);
Result send_raw(SerialLink& L, const Json& raw);
async::Awaitable<void> feed(SerialLink& L, Json lines, std::string run_label, std::shared_ptr<_SerialFleetDriver> fleet);
bool job_running_rule(const SerialLink& L, const std::string& state_word);
Json driver_record(const SerialLink& L);
// Wakes a feeder waiting on the link.
void set_buffer_event(SerialLink& L);
int live_readers();
// The machine fleet stores the serial connection on the active machine (may throw).
void update_active_machine_connection(const Json& port, const Json& baud);
void reset_queue_for_tests();

}  // namespace views::CutSerialView::detail
