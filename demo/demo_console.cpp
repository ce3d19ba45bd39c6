#include "demo_console.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>

namespace zq::demo {

// ---- console ------------------------------------------------------------------------------

std::optional<int> console::read_char() {
    const int c = std::fgetc(in_);
    if (c == EOF) return std::nullopt;
    return c;
}

std::optional<uint8_t> console::read_digit() {
    const auto c = read_char();
    if (!c) return std::nullopt;
    return static_cast<uint8_t>(*c - '0');
}

// fscanf gives EOF only when the input ended before the conversion; a number followed by
// the end of input is still read (the end shows at the next read).
std::optional<int16_t> console::read_short() {
    short value = 0;
    if (std::fscanf(in_, "%hd\r\n", &value) == EOF) return std::nullopt;
    return value;
}

std::optional<int8_t> console::read_char_number() {
    signed char value = 0;
    if (std::fscanf(in_, "%hhd\r\n", &value) == EOF) return std::nullopt;
    return value;
}

std::optional<int32_t> console::read_int() {
    int value = 0;
    if (std::fscanf(in_, "%d\r\n", &value) == EOF) return std::nullopt;
    return value;
}

std::optional<int32_t> console::read_int_no_tail() {
    int value = 0;
    if (std::fscanf(in_, "%d", &value) == EOF) return std::nullopt;
    return value;
}

// A line longer than line::k_max characters is read to its end and refused as a whole:
// cutting it would move the save and ack fields of a raw set into the middle of the value,
// and leaving the rest for the key loop would run its characters as keys.
std::optional<console::line> console::read_line() {
    line result;
    std::size_t count = 0;
    int c = std::fgetc(in_);
    if (c == EOF) return std::nullopt;
    for (; c != EOF && c != '\n'; c = std::fgetc(in_)) {
        if (c == '\r') {  // CR LF ends the line as LF does
            const int next = std::fgetc(in_);
            if (next == '\n' || next == EOF) break;
            std::ungetc(next, in_);
        }
        if (count < line::k_max) result.text[count] = static_cast<char>(c);
        ++count;
    }
    if (count > line::k_max) {
        result.text.fill('\0');
        result.too_long = true;
        return result;
    }
    result.length = count;
    return result;
}

void console::print(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(out_, format, args);
    va_end(args);
}

// ---- menus --------------------------------------------------------------------------------

namespace {

constexpr const char* k_short_menu[] = {
    "******************************************************\r\n",
    "a:start decode\r\n",
    "b:stop decode\r\n",
    "c:no time decode start\r\n",
    "d:get version info\r\n",
    "e:get product info\r\n",
    "f:set trigger mode; 0:LEVEL,1:PULSE,2:CONTINUOUS,3:AUTOSENS; save:0:no,1:yes.(eg:f01)\r\n",
    "g:get trigger mode\r\n",
    "h:set light LED; 0:working light,1:always off,2:always on; save:0:no,1:yes.(eg:h01)\r\n",
    "i:get light LED\r\n",
    "?/m:more menu\r\n",
    "q:quit\r\n",
    "******************************************************\r\n",
};

constexpr const char* k_full_menu[] = {
    "***************************MENU***************************\r\n",
    "a:start decode\r\n",
    "b:stop decode\r\n",
    "c:no time decode start\r\n",
    "d:get version info\r\n",
    "e:get product info\r\n",
    "f:set trigger mode; 0:LEVEL,1:PULSE,2:CONTINUOUS,3:AUTOSENS; save:0:no,1:yes.(eg:f01)\r\n",
    "g:get trigger mode\r\n",
    "h:set light LED; 0:working light,1:always off,2:always on; save:0:no,1:yes.(eg:h01)\r\n",
    "i:get light LED\r\n",
    "j:set focus state; 0:working light,1:always off,2:always on; save:0:no,1:yes.(eg:j01)\r\n",
    "k:get fucus state\r\n",
    "l:set en prefix; 0:OFF,1:ON; save:0:no,1:yes.(eg:l01)\r\n",
    "n:get en prefix\r\n",
    "o:set prefix; save:0:no,1:yes.(eg:o0)\r\n",
    "p:get prefix length\r\n",
    "r:set en suffix; 0:OFF,1:ON; save:0:no,1:yes.(eg:r01)\r\n",
    "s:get en suffix\r\n",
    "t:set suffix; save:0:no,1:yes.(eg:t0)\r\n",
    "u:get suffix length\r\n",
    "v:set once scan time(0-65536); save:0:no,1:yes.(eg:v01)\r\n",
    "w:get once scan time\r\n",
    "x:set beep volume(0-100); save:0:no,1:yes.(eg:x01)\r\n",
    "y:get beep volume\r\n",
    "z:set heartbeat type; 0:BAN,1:NO ACK,2:ACK; save:0:no,1:yes.(eg:z01)\r\n",
    "0:get heartbeat type\r\n",
    "1:set heartbeat gap time(0-2147483648); save:0:no,1:yes.(eg:101)\r\n",
    "2:get heartbeat gap time\r\n",
    "3:set heartbeat wait ack time(0-2147483648); save:0:no,1:yes.(eg:301)\r\n",
    "4:get heartbeat wait ack time\r\n",
    "5:reset\r\n",
    "6:set scan sw; 0:unable,1:able\r\n",
    "7:set setcode sw; 0:unable,1:able; save:0:no,1:yes.(eg:71)\r\n",
    "8:set beep type(0-20)\r\n",
    ("#:send set cmd(use hex format)  #ParamType(2 byte)+Param(1-128 byte)+IsSave(1 byte)+IsAck(1 "
     "byte);(eg:#1015010101)\r\n"),
    "*:send get cmd(use hex format)  *ParamType(2 byte);(eg:*1015)\r\n",
    "?/m:more menu\r\n",
    "q:quit\r\n",
    "******************************************************\r\n",
};

}  // namespace

void print_short_menu(console& con) {
    for (const char* line : k_short_menu) con.write(line);
}

void demo_print_menu(console& con) {
    for (const char* line : k_full_menu) con.write(line);
}

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Each pair stands on its own: no blank is skipped and no sign is taken, so a pair never
// borrows a character from its neighbour.
void demo_hex_to_bytes(const char* text, uint8_t* destination, std::size_t count) {
    const std::size_t length = std::strlen(text);
    for (std::size_t i = 0; i < count && 2 * i < length; ++i) {
        const int high = hex_digit(text[2 * i]);
        const int low = 2 * i + 1 < length ? hex_digit(text[2 * i + 1]) : -1;
        destination[i] = high < 0 || low < 0 ? 0 : static_cast<uint8_t>(high * 16 + low);
    }
}

// ---- key loop -----------------------------------------------------------------------------

namespace {

constexpr const char* k_short_line = "Cmd Length Is No Enough\r\n";

// The state of the key loop and one handler per kind of row. A handler returns false when
// the input ended before the row had read all it needs; the row is then dropped unsent.
class key_loop {
  public:
    key_loop(const entry_table& entries, console& con) : e_(entries), con_(con) {}

    // Runs one key. False when the loop is to end (q, or the input ended).
    bool run(int key);

  private:
    // Calls without arguments: a negative result prints the failure, any other the success.
    template <typename Fn>
    void action(const entry<Fn>& e, const char* success, const char* failure) {
        if (const auto r = call(con_, e)) con_.write(*r < 0 ? failure : success);
    }

    // Prints the label with the result, whatever it is.
    template <typename Fn, typename... Args>
    void query(const entry<Fn>& e, const char* label, Args... args) {
        if (const auto r = call(con_, e, args...)) con_.print(label, *r);
    }

    // Reads the value and save digits, echoes both, calls (value, save).
    template <typename Fn>
    bool two_digit_set(const entry<Fn>& e, const char* failure) {
        const auto value = con_.read_digit();
        if (!value) return false;
        const auto save = con_.read_digit();
        if (!save) return false;
        con_.print("%d,%d\r\n", *value, *save);
        if (const auto r = call(con_, e, *value, *save); r && *r < 0) con_.write(failure);
        return true;
    }

    // Prompts, reads the number with `read`, then the save digit; echoes the number as it
    // is passed on (`Passed`: unsigned 16-bit scan time, unsigned 8-bit volume, signed 32-bit
    // heartbeat times) and calls (number, save).
    template <typename Passed, typename Fn, typename Read>
    bool number_set(const entry<Fn>& e, const char* prompt, Read read, const char* failure) {
        con_.write(prompt);
        const auto number = (con_.*read)();
        if (!number) return false;
        const auto save = con_.read_digit();
        if (!save) return false;
        const auto passed = static_cast<Passed>(*number);
        con_.print("%d,%d\r\n", static_cast<int>(passed), *save);
        if (const auto r = call(con_, e, passed, *save); r && *r < 0) con_.write(failure);
        return true;
    }

    template <typename Fn>
    void text_info(const entry<Fn>& e, const char* failure);
    template <typename Fn>
    bool affix_set(const entry<Fn>& e, const char (&text)[4], const char* failure);
    template <typename Fn>
    void affix_get(const entry<Fn>& e, const char* label);
    bool scan_switch();
    bool beep();
    bool raw_set();
    bool raw_get();

    const entry_table& e_;
    console& con_;
    // Capacity passed by the prefix and suffix queries: the length of the text last set.
    uint8_t last_affix_length_ = 0;
};

template <typename Fn>
void key_loop::text_info(const entry<Fn>& e, const char* failure) {
    std::array<uint8_t, 128> text{};
    const auto r = call(con_, e, text.data(), static_cast<uint16_t>(text.size()));
    if (!r) return;
    if (*r < 0) {
        con_.write(failure);
        return;
    }
    // A reply that fills the whole buffer leaves no terminating 0.
    const char* shown = reinterpret_cast<const char*>(text.data());
    con_.print("%.*s\r\n", static_cast<int>(strnlen(shown, text.size())), shown);
}

template <typename Fn>
bool key_loop::affix_set(const entry<Fn>& e, const char (&text)[4], const char* failure) {
    const auto save = con_.read_digit();
    if (!save) return false;
    std::array<uint8_t, 3> data{};
    std::memcpy(data.data(), text, data.size());
    last_affix_length_ = static_cast<uint8_t>(data.size());
    if (const auto r = call(con_, e, data.data(), last_affix_length_, *save); r && *r < 0) {
        con_.write(failure);
    }
    return true;
}

template <typename Fn>
void key_loop::affix_get(const entry<Fn>& e, const char* label) {
    // The capacity is at most 3 (the texts the demo sets), well inside the buffer.
    std::array<uint8_t, 50> buffer{};
    query(e, label, buffer.data(), last_affix_length_);
}

bool key_loop::scan_switch() {
    const auto value = con_.read_digit();
    if (!value) return false;
    con_.print("%d\r\n", *value);
    if (const auto r = call(con_, e_.zq_scanner_scan_sw, *value); r && *r < 0) {
        con_.write("zq_scanner_scan_sw fail!!!\r\n");
    }
    return true;
}

// The line break after the beep type stays unread and comes back as a key, which is
// ignored.
bool key_loop::beep() {
    con_.write("Please enter the beep type(0-20):\r\n");
    const auto type = con_.read_int_no_tail();
    if (!type) return false;
    const auto r = call(con_, e_.zq_scanner_play_beep, static_cast<uint8_t>(*type));
    if (r && *r < 0) con_.write("zq_scanner_play_beep faill!!!\r\n");
    return true;
}

// '#': parameter type (4 hex digits), value, save flag and ack flag (2 hex digits each).
bool key_loop::raw_set() {
    const auto line = con_.read_line();
    if (!line) return false;
    const std::size_t n = line->length;
    if (line->too_long || n < 10) {
        con_.write(k_short_line);
        return true;
    }
    std::array<uint8_t, 2> type{};
    std::array<uint8_t, 128> value{};
    uint8_t save = 0;
    uint8_t ack = 0;
    const std::size_t value_length = (n - 8) / 2;  // at most 59 for a 127-character line
    const char* text = line->text.data();
    demo_hex_to_bytes(text, type.data(), type.size());
    demo_hex_to_bytes(text + 4, value.data(), value_length);
    demo_hex_to_bytes(text + n - 4, &save, 1);
    demo_hex_to_bytes(text + n - 2, &ack, 1);
    const auto r = call(con_, e_.zq_cmd_set_process, type.data(), value.data(),
                        static_cast<uint16_t>(value_length), save, ack);
    if (r && *r < 0) con_.write("zq_cmd_set_process fail!!!\r\n");
    return true;
}

// '*': parameter type (4 hex digits); the reply is shown as text and as hex.
bool key_loop::raw_get() {
    const auto line = con_.read_line();
    if (!line) return false;
    if (line->too_long || line->length < 4) {
        con_.write(k_short_line);
        return true;
    }
    std::array<uint8_t, 2> type{};
    std::array<uint8_t, 512> reply{};
    demo_hex_to_bytes(line->text.data(), type.data(), type.size());
    const auto r = call(con_, e_.zq_cmd_get_process, type.data(), reply.data(),
                        static_cast<uint16_t>(reply.size()));
    if (!r) return true;
    if (*r < 0) {
        con_.write("zq_cmd_get_process fail!!!\r\n");
        return true;
    }
    const char* text = reinterpret_cast<const char*>(reply.data());
    con_.write("STRING:\r\n");
    con_.print("%.*s\r\n", static_cast<int>(strnlen(text, reply.size())), text);
    con_.write("-------------------------\r\n");
    con_.write("HEX:\r\n");
    const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(*r), reply.size());
    for (std::size_t i = 0; i < count; ++i) {
        con_.print("%02X ", reply[i]);
        if ((i + 1) % 16 == 0) con_.write("\r\n");
    }
    con_.write("\r\n");
    return true;
}

bool key_loop::run(int key) {
    if (key >= 'A' && key <= 'Z') key += 'a' - 'A';
    switch (key) {
        case 'a':
            action(e_.zq_scanner_decode_start, "start\r\n", "zq_scanner_decode_start fail!!!\r\n");
            return true;
        case 'b':
            action(e_.zq_scanner_decode_stop, "stop\r\n", "zq_scanner_decode_stop fail!!!\r\n");
            return true;
        case 'c':
            action(e_.zq_scanner_no_time_decode_start, "no time start\r\n",
                   "zq_scanner_no_time_decode_start fail!!!\r\n");
            return true;
        case 'd':
            text_info(e_.zq_scanner_get_version_info, "zq_scanner_get_version_info fail!!!\r\n");
            return true;
        case 'e':
            text_info(e_.zq_scanner_get_all_product_info,
                      "zq_scanner_get_all_product_info fail!!!\r\n");
            return true;
        case 'f':
            return two_digit_set(e_.zq_scanner_set_trigger_mode,
                                 "zq_scanner_set_trigger_mode fail!!!\r\n");
        case 'g':
            query(e_.zq_scanner_get_trigger_mode, "zq_scanner_get_trigger_mode:%d\r\n");
            return true;
        case 'h':
            return two_digit_set(e_.zq_scanner_set_light_state,
                                 "zq_scanner_set_light_state fail!!!\r\n");
        case 'i':
            query(e_.zq_scanner_get_light_state, "zq_scanner_get_light_state:%d\r\n");
            return true;
        case 'j':
            return two_digit_set(e_.zq_scanner_set_focus_state,
                                 "zq_scanner_set_focus_state fail!!!\r\n");
        case 'k':
            query(e_.zq_scanner_get_focus_state, "zq_scanner_get_focus_state:%d\r\n");
            return true;
        case 'l':
            return two_digit_set(e_.zq_scanner_set_en_prefix,
                                 "zq_scanner_set_prefix_function fail!!!\r\n");
        case 'n':
            query(e_.zq_scanner_get_en_prefix, "zq_scanner_get_prefix_function_state:%d\r\n");
            return true;
        case 'o':
            return affix_set(e_.zq_scanner_set_prefix, "ABC", "zq_scanner_set_prefix fail!!!\r\n");
        case 'p':
            affix_get(e_.zq_scanner_get_prefix, "zq_scanner_get_prefix_length:%d\r\n");
            return true;
        case 'r':
            return two_digit_set(e_.zq_scanner_set_en_suffix,
                                 "zq_scanner_set_suffix_function fail!!!\r\n");
        case 's':
            query(e_.zq_scanner_get_en_suffix, "zq_scanner_get_suffix_function_state:%d\r\n");
            return true;
        case 't':
            return affix_set(e_.zq_scanner_set_suffix, "CBA", "zq_scanner_set_suffix fail!!!\r\n");
        case 'u':
            affix_get(e_.zq_scanner_get_suffix, "zq_scanner_get_suffix_length:%d\r\n");
            return true;
        case 'v':
            return number_set<uint16_t>(e_.zq_scanner_set_once_scan_time,
                                        "Please enter the duration of a single scan(0-65536)\r\n",
                                        &console::read_short,
                                        "zq_scanner_set_once_scan_time fail!!!\r\n");
        case 'w':
            query(e_.zq_scanner_get_once_scan_time, "zq_scanner_get_once_scan_time:%d\r\n");
            return true;
        case 'x':
            return number_set<uint8_t>(
                e_.zq_scanner_set_beep_volume,
                "Please enter the volume level of the prompt tone(0-100):\r\n",
                &console::read_char_number, "zq_scanner_set_beep_volume fail!!!\r\n");
        case 'y':
            query(e_.zq_scanner_get_beep_volume, "zq_scanner_get_beep_volume:%d\r\n");
            return true;
        case 'z':
            return two_digit_set(e_.zq_scanner_set_heartbeat_type,
                                 "zq_scanner_set_heartbeat_type fail!!!\r\n");
        case '0':
            query(e_.zq_scanner_get_heartbeat_type, "zq_scanner_get_heartbreat_type:%d\r\n");
            return true;
        case '1':
            return number_set<int32_t>(
                e_.zq_scanner_set_heartbeat_gap_time,
                "Please enter the time between heartbeat intervals(0-2147483648):\r\n",
                &console::read_int, "zq_scanner_set_heartbeat_gap_time faill!!!\r\n");
        case '2':
            query(e_.zq_scanner_get_heartbeat_gap_time, "zq_scanner_get_heartbeat_gap_time:%d\r\n");
            return true;
        case '3':
            return number_set<int32_t>(e_.zq_scanner_set_heartbeat_wait_ack_time,
                                       "Please enter the time for the heartbeat to wait for a "
                                       "response(0-2147483648):\r\n",
                                       &console::read_int,
                                       "zq_scanner_set_heartbeat_wait_ack_time faill!!!\r\n");
        case '4':
            query(e_.zq_scanner_get_heartbeat_wait_ack_time,
                  "zq_scanner_get_heartbeat_wait_ack_time:%d\r\n");
            return true;
        case '5':
            query(e_.zq_scanner_reset, "zq_scanner_reset:%d\r\n");
            return true;
        case '6':
            return scan_switch();
        case '7':
            return two_digit_set(e_.zq_scanner_cmd_setcode_sw,
                                 "zq_scanner_cmd_setcode_sw fail!!!\r\n");
        case '8':
            return beep();
        case '?':
        case 'm':
            demo_print_menu(con_);
            return true;
        case 'q':
            return false;
        case '#':
            return raw_set();
        case '*':
            return raw_get();
        default:  // line breaks, blanks, '9' and every other character: ignored
            return true;
    }
}

}  // namespace

// The end of input ends the demo as q does ("quit\r\n", exit code 0): every later read
// would report the end again, so there is nothing left to wait for. A row that was still
// reading its digits, number or line when the input ended is dropped without a call.
void run_key_loop(const entry_table& entries, console& con) {
    key_loop loop(entries, con);
    while (const auto key = con.read_char()) {
        if (!loop.run(*key)) break;
    }
    con.write("quit\r\n");
}

}  // namespace zq::demo
