#include "request.hpp"

#include <cstdint>
#include <utility>

#include "common/errors.hpp"
#include "common/py/http.hpp"
#include "common/py/operations.hpp"
#include "common/py/str.hpp"
#include "common/text.hpp"

namespace qv::strategy::py {

namespace {

// The part of "http://host/path" that holds a control character or a blank,
// and that character, as urlopen checks them before it connects; nullopt
// for a clean URL. A NUL would otherwise cut the URL short unseen.
std::optional<std::pair<std::string, char>> unsafe_part(const std::string& url)
{
    std::string rest = url.rfind("http://", 0) == 0 ? url.substr(7) : url;
    std::size_t split = rest.find_first_of("/?#");
    std::string host = rest.substr(0, split), path = split == std::string::npos ? "" : rest.substr(split);
    for (const std::string* part : {&host, &path})
        for (char c : *part)
            if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::make_pair(*part, c);
    return std::nullopt;
}

// urllib_error recognises this failure by a detail that starts with this text, so post_form must
// keep it in front.
constexpr const char kControlCharacters[] = "URL can't contain control characters. ";

// The request, once the URL passes the checks urlopen makes before it connects.
http::Request form_request(py::handle url, std::string body, std::optional<double> timeout)
{
    std::string address(qv::py::utf8(url));
    if (address.rfind("http:///", 0) == 0) {
        // urlopen refuses a URL without a host before it connects.
        http::Failure failure;
        failure.phase = http::Phase::Address;
        failure.url = address;
        throw failure;
    }
    if (auto bad = unsafe_part(address)) {
        http::Failure failure;
        failure.phase = http::Phase::Address;
        failure.url = address;
        failure.detail = kControlCharacters + std::string(qv::py::utf8(py::repr(qv::py::from_utf8(bad->first)))) +
                         " (found at least " +
                         std::string(qv::py::utf8(py::repr(qv::py::from_utf8(std::string(1, bad->second))))) + ")";
        throw failure;
    }
    http::Request request = qv::py::make_request(qv::py::HttpStyle::Urllib, std::move(address), true, std::move(body));
    if (timeout) {
        request.connect_timeout = *timeout;
        request.idle_timeout = *timeout;
    }
    return request;
}

http::Reply fetched(const http::Request& request)
{
    py::gil_scoped_release nogil;
    return http::fetch(request);
}

// A reply's bytes checked as strict UTF-8 piece by piece; nothing is kept
// but a character that the next piece completes.
class Utf8Check {
public:
    // Bytes the codec refuses, and the reply's position of their first one.
    struct Bad {
        std::string bytes;
        std::uint64_t offset;
    };

    void feed(std::string_view piece)
    {
        std::uint64_t at = offset_;
        std::string_view rest = piece;
        if (!carry_.empty()) {
            std::size_t missing = lead_length(carry_[0]) - carry_.size();
            if (rest.size() < missing) {
                carry_.append(rest);
                return;
            }
            std::string whole = carry_ + std::string(rest.substr(0, missing));
            if (!is_utf8(whole)) throw Bad{carry_ + std::string(piece), at};
            rest.remove_prefix(missing);
            at += whole.size();
            carry_.clear();
        }
        std::size_t complete = complete_prefix(rest);
        if (!is_utf8(rest.substr(0, complete))) throw Bad{std::string(rest), at};
        carry_.assign(rest.substr(complete));
        offset_ = at + complete;
    }

    void finish() const
    {
        if (!carry_.empty()) throw Bad{carry_, offset_};
    }

private:
    // The length a well-formed character that starts with `c` has.
    static std::size_t lead_length(char c)
    {
        auto b = static_cast<unsigned char>(c);
        return b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 1;
    }

    // `text` without a last character that it holds only the start of.
    static std::size_t complete_prefix(std::string_view text)
    {
        for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
            char c = text[text.size() - back];
            if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) continue;
            return lead_length(c) > back ? text.size() - back : text.size();
        }
        return text.size();
    }

    std::string carry_;
    std::uint64_t offset_ = 0;
};

// The codec's own error for the refused bytes, its positions those of the reply.
[[noreturn]] void raise_bad_utf8(const Utf8Check::Bad& bad)
{
    PyObject* text = PyUnicode_DecodeUTF8(bad.bytes.data(), static_cast<Py_ssize_t>(bad.bytes.size()), "strict");
    if (text) {
        Py_DECREF(text);
        PyErr_SetString(PyExc_SystemError, "bytes refused as UTF-8 that the codec accepts");
        throw py::error_already_set();
    }
    py::error_already_set error;
    PyObject* value = error.value().ptr();
    Py_ssize_t start = 0, end = 0;
    if (bad.offset && PyUnicodeDecodeError_GetStart(value, &start) == 0 &&
        PyUnicodeDecodeError_GetEnd(value, &end) == 0) {
        auto shift = static_cast<Py_ssize_t>(bad.offset);
        PyUnicodeDecodeError_SetStart(value, start + shift);
        PyUnicodeDecodeError_SetEnd(value, end + shift);
    }
    throw error;
}

[[noreturn]] void raise_urllib_error(const http::Failure& failure) { qv::py::raise_object(urllib_error(failure)); }

}  // namespace

py::str post_form(py::handle url, std::string body, std::optional<double> timeout)
{
    return qv::py::reply_text(fetched(form_request(url, std::move(body), timeout)));
}

std::string post_form_bytes(py::handle url, std::string body, std::optional<double> timeout)
{
    http::Reply reply = fetched(form_request(url, std::move(body), timeout));
    if (!is_utf8(reply.body)) throw DecodeError("utf-8", std::move(reply.body));
    return std::move(reply.body);
}

py::object urllib_error(const http::Failure& failure)
{
    if (failure.phase == http::Phase::Address && failure.url.rfind("http:///", 0) == 0)
        return py::module_::import("urllib.error").attr("URLError")("no host given");
    if (failure.phase == http::Phase::Address && failure.detail.rfind(kControlCharacters, 0) == 0)
        return py::module_::import("http.client").attr("InvalidURL")(failure.detail);
    return qv::py::http_exception(failure, qv::py::HttpStyle::Urllib);
}

py::str post_form_raising(py::handle url, std::string body)
{
    try {
        return post_form(url, std::move(body));
    } catch (const http::Failure& failure) {
        raise_urllib_error(failure);
    }
}

void post_form_dropped(py::handle url, std::string body)
{
    Utf8Check check;
    try {
        http::Request request = form_request(url, std::move(body), std::nullopt);
        {
            py::gil_scoped_release nogil;
            http::drain(request, [&](std::string_view piece) { check.feed(piece); });
        }
        check.finish();
    } catch (const http::Failure& failure) {
        raise_urllib_error(failure);
    } catch (const Utf8Check::Bad& bad) {
        raise_bad_utf8(bad);
    }
}

}  // namespace qv::strategy::py
