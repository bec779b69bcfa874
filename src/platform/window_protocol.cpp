/*
 * Turns requests and events into length-prefixed byte messages and back. On the sending side
 * encode writes the kind byte and the fields that kind uses, and framed puts the length in front.
 * On the receiving side take_frame cuts one body out of the bytes read so far, and decode_request
 * or decode_event reads it through Fields. The field order is written out twice, in encode and in
 * the decoder, and the two must change together. Fields that a kind does not carry are not sent
 * and come back with their defaults.
 */
#include "platform/window_protocol.h"

#include <tuple>

namespace quillon::desktop::window_protocol {

namespace {

// Lowest byte first whatever the machine's own order: 0x0102 goes out as 02 01 00 00.
void put_u32(std::string& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((value >> shift) & 0xFF);
}

void put_string(std::string& out, std::string_view text) {
    put_u32(out, static_cast<std::uint32_t>(text.size()));
    out += text;
}

void put_flag(std::string& out, bool flag) { out += flag ? '\1' : '\0'; }

// A negative number survives the trip: -1 goes out as FF FF FF FF, and Fields::size casts it back
// to -1.
void put_size(std::string& out, Size size) {
    put_u32(out, static_cast<std::uint32_t>(size.width));
    put_u32(out, static_cast<std::uint32_t>(size.height));
}

// The length counts the body alone, not its own four bytes: a hide request, one kind byte, becomes
// 01 00 00 00 04.
std::string framed(std::string body) {
    std::string message;
    put_u32(message, static_cast<std::uint32_t>(body.size()));
    return message + body;
}

// Reads fields off the front of a body; once one is missing or out of
// range every later read fails too.
struct Fields {
    // The bytes not read yet. Only a view, so the buffer behind it must stay unchanged while
    // fields are read.
    std::string_view rest;
    // Nothing sets this back to true, so a decoder can read all its fields in a row and test once,
    // in finished().
    bool ok = true;

    std::uint32_t u32() {
        if (rest.size() < 4) {
            ok = false;
            return 0;
        }
        std::uint32_t value = 0;
        // From the highest byte down. The cast to unsigned char keeps a byte of 0x80 or more from
        // being sign-extended over the bits above it.
        for (int i = 3; i >= 0; --i)
            value = (value << 8) | static_cast<unsigned char>(rest[static_cast<std::size_t>(i)]);
        rest.remove_prefix(4);
        return value;
    }

    std::string string() {
        std::uint32_t length = u32();
        // A failed u32() returns 0, which would pass the size test as an empty string, hence the
        // look at `ok`. The length is checked before the text is copied, so a huge one allocates
        // nothing.
        if (!ok || rest.size() < length) {
            ok = false;
            return {};
        }
        std::string text(rest.substr(0, length));
        rest.remove_prefix(length);
        return text;
    }

    bool flag() {
        // The cast matters where char is signed: 0xFF would be -1 there and pass as not above 1.
        if (rest.empty() || static_cast<unsigned char>(rest[0]) > 1) {
            ok = false;
            return false;
        }
        bool value = rest[0] == '\1';
        rest.remove_prefix(1);
        return value;
    }

    Size size() {
        Size value;
        // Two statements fix the order, width first; as arguments of one call the reads could run
        // in either order.
        value.width = static_cast<int>(u32());
        value.height = static_cast<int>(u32());
        return value;
    }

    bool finished() const { return ok && rest.empty(); }
};

// Compares field by field, so a field added to WindowSpec is ignored here until it is listed on
// both sides.
bool same_window(const WindowSpec& a, const WindowSpec& b) {
    return std::tie(a.label, a.url, a.title, a.inner.width, a.inner.height, a.min_inner.width, a.min_inner.height,
                    a.standby_html, a.standby_first) == std::tie(b.label, b.url, b.title, b.inner.width, b.inner.height,
                                                                 b.min_inner.width, b.min_inner.height, b.standby_html,
                                                                 b.standby_first);
}

bool same_menu(const std::vector<MenuItem>& a, const std::vector<MenuItem>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].id != b[i].id || a[i].label != b[i].label) return false;
    return true;
}

}  // namespace

// Fields the kind does not use count too: a navigate request with a title set differs from its own
// decoded copy, whose title is empty.
bool Request::operator==(const Request& other) const {
    return kind == other.kind && same_window(window, other.window) && data_folder == other.data_folder &&
           cache_folder == other.cache_folder && header_menu == other.header_menu && same_menu(menu, other.menu) &&
           text == other.text && title == other.title;
}

bool Event::operator==(const Event& other) const {
    return std::tie(kind, text, on, requests_taken) == std::tie(other.kind, other.text, other.on, other.requests_taken);
}

std::string encode(const Request& request) {
    // Parentheses, not braces: this is one character, the kind, while braces would make a string
    // of two characters.
    std::string body(1, static_cast<char>(request.kind));
    switch (request.kind) {
        case Request::Kind::create: {
            const WindowSpec& window = request.window;
            put_string(body, window.label);
            put_string(body, window.url);
            put_string(body, window.title);
            put_size(body, window.inner);
            put_size(body, window.min_inner);
            put_string(body, window.standby_html);
            put_flag(body, window.standby_first);
            put_string(body, request.data_folder);
            put_string(body, request.cache_folder);
            put_flag(body, request.header_menu);
            put_u32(body, static_cast<std::uint32_t>(request.menu.size()));
            for (const MenuItem& item : request.menu) {
                put_string(body, item.id);
                put_string(body, item.label);
            }
            break;
        }
        case Request::Kind::focus:
        case Request::Kind::navigate:
        case Request::Kind::run_script:
        case Request::Kind::set_standby_page:
            put_string(body, request.text);
            break;
        case Request::Kind::dialog:
            put_string(body, request.title);
            put_string(body, request.text);
            break;
        case Request::Kind::show:
        case Request::Kind::hide:
        case Request::Kind::quit:
            break;
    }
    return framed(std::move(body));
}

std::string encode(const Event& event) {
    std::string body(1, static_cast<char>(event.kind));
    switch (event.kind) {
        case Event::Kind::hello:
        case Event::Kind::menu_choice:
            put_string(body, event.text);
            break;
        case Event::Kind::served:
            put_flag(body, event.on);
            put_u32(body, event.requests_taken);
            break;
        case Event::Kind::playing_audio:
            put_flag(body, event.on);
            break;
        case Event::Kind::no_display:
        case Event::Kind::close_requested:
        case Event::Kind::load_failed:
            break;
    }
    return framed(std::move(body));
}

std::optional<Request> decode_request(std::string_view body) {
    if (body.empty()) return std::nullopt;
    Request request;
    // Any byte may be cast, as the enum's underlying type is fixed; values without a case end in
    // the switch's default.
    request.kind = static_cast<Request::Kind>(body[0]);
    Fields fields{body.substr(1)};
    switch (request.kind) {
        case Request::Kind::create: {
            WindowSpec& window = request.window;
            window.label = fields.string();
            window.url = fields.string();
            window.title = fields.string();
            window.inner = fields.size();
            window.min_inner = fields.size();
            window.standby_html = fields.string();
            window.standby_first = fields.flag();
            request.data_folder = fields.string();
            request.cache_folder = fields.string();
            request.header_menu = fields.flag();
            // The count is held against the bytes left before any entry is built: with 20 left, at
            // most 20 / 8 = 2 entries pass. If an earlier field failed, `ok` keeps the loop from
            // running.
            std::uint32_t count = fields.u32();
            // Each entry takes at least its two lengths.
            if (count > fields.rest.size() / 8) return std::nullopt;
            for (std::uint32_t i = 0; i < count && fields.ok; ++i) {
                MenuItem item;
                item.id = fields.string();
                item.label = fields.string();
                request.menu.push_back(std::move(item));
            }
            break;
        }
        case Request::Kind::focus:
        case Request::Kind::navigate:
        case Request::Kind::run_script:
        case Request::Kind::set_standby_page:
            request.text = fields.string();
            break;
        case Request::Kind::dialog:
            request.title = fields.string();
            request.text = fields.string();
            break;
        case Request::Kind::show:
        case Request::Kind::hide:
        case Request::Kind::quit:
            break;
        default:
            return std::nullopt;
    }
    // One test covers both a field that failed above and bytes left over.
    if (!fields.finished()) return std::nullopt;
    return request;
}

std::optional<Event> decode_event(std::string_view body) {
    if (body.empty()) return std::nullopt;
    Event event;
    event.kind = static_cast<Event::Kind>(body[0]);
    Fields fields{body.substr(1)};
    switch (event.kind) {
        case Event::Kind::hello:
        case Event::Kind::menu_choice:
            event.text = fields.string();
            break;
        case Event::Kind::served:
            event.on = fields.flag();
            event.requests_taken = fields.u32();
            break;
        case Event::Kind::playing_audio:
            event.on = fields.flag();
            break;
        case Event::Kind::no_display:
        case Event::Kind::close_requested:
        case Event::Kind::load_failed:
            break;
        default:
            return std::nullopt;
    }
    if (!fields.finished()) return std::nullopt;
    return event;
}

// One read may bring several messages or part of one, so a caller repeats this until it stops
// returning whole. For partial and oversized both strings stay as they were. A length of 0 is
// whole with an empty body, which the decoders refuse.
Frame take_frame(std::string& received, std::string& body) {
    if (received.size() < 4) return Frame::partial;
    Fields length{received};
    std::size_t size = length.u32();
    // Tested before the wait for more bytes, so an oversized message is refused once its four
    // length bytes are in. Exactly max_message still passes.
    if (size > max_message) return Frame::oversized;
    // Cannot wrap below zero, as at least four bytes are there. With a length of 2 and five bytes
    // received, 1 < 2 means partial.
    if (received.size() - 4 < size) return Frame::partial;
    body.assign(received, 4, size);
    received.erase(0, 4 + size);
    return Frame::whole;
}

}  // namespace quillon::desktop::window_protocol
