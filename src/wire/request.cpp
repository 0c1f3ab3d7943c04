// Request headers and replies of the tunnel protocol.
#include "wire/request.h"

#include <algorithm>
#include <cstring>

// Shared by the size, encode and decode functions, so that they agree on which commands carry a
// host and a port.
static bool has_host(uint8_t command)
{
    return command == VN_COMMAND_CONNECT || command == VN_COMMAND_CONNECT_REUSE;
}

int64_t vn_client_request_size(vn_command command, size_t user_len, size_t host_len)
{
    // Checked for every command, so an overlong host fails even a ping that would not send it.
    if (user_len > 255 || host_len > 255)
        return -1;
    // A 3-byte user and an 11-byte host give 3 + 3 + 1 + 11 + 2 = 20 bytes.
    if (has_host(command))
        return static_cast<int64_t>(3 + user_len + 1 + host_len + 2);
    return static_cast<int64_t>(3 + user_len);
}

int64_t vn_client_encode_request(vn_command command, const char *user, const char *host, uint16_t port,
                                 uint8_t *out, uint64_t out_size)
{
    size_t user_len = user != nullptr ? strlen(user) : 0;
    size_t host_len = host != nullptr ? strlen(host) : 0;
    int64_t size = vn_client_request_size(command, user_len, host_len);
    // The whole size is known before the first byte is written, so a failure leaves `out`
    // untouched.
    if (size < 0 || static_cast<uint64_t>(size) > out_size)
        return -1;
    out[0] = VN_PROTOCOL_VERSION;
    out[1] = command;
    out[2] = static_cast<uint8_t>(user_len);
    // `user` may be null when its length is 0, and memcpy must not be given a null pointer even
    // for no bytes.
    if (user_len != 0)
        memcpy(out + 3, user, user_len);
    if (has_host(command)) {
        uint8_t *p = out + 3 + user_len;
        p[0] = static_cast<uint8_t>(host_len);
        if (host_len != 0)
            memcpy(p + 1, host, host_len);
        p[1 + host_len] = static_cast<uint8_t>(port >> 8);
        p[2 + host_len] = static_cast<uint8_t>(port & 0xff);
    }
    return size;
}

bool vn_host_has_control(const uint8_t *host, size_t len)
{
    // Bytes from 0x80 up pass, so UTF-8 text is not refused.
    for (size_t i = 0; i < len; i++)
        if (host[i] < 0x20 || host[i] == 0x7f)
            return true;
    return false;
}

vn_request_result vn_request_decode(const uint8_t *data, uint64_t len, vn_request *out)
{
    *out = vn_request{};
    // From here on the version, command and user length can be read without another check.
    if (len <= 2)
        return VN_REQUEST_TRUNCATED;
    out->version = data[0];
    if (out->version != VN_PROTOCOL_VERSION)
        return VN_REQUEST_BAD_VERSION;
    out->command = data[1];
    if (out->command == VN_COMMAND_PING) {
        out->size = 2;
        return VN_REQUEST_OK;
    }
    // The pointer and length are stored before they are checked against `len`. After a truncated
    // result they may reach past the data and must not be followed.
    out->user_len = data[2];
    out->user = data + 3;
    if (len < 3u + out->user_len)
        return VN_REQUEST_TRUNCATED;
    // The user field is only logged, and a line break in it would forge a line.
    if (memchr(out->user, 0, out->user_len) != nullptr || vn_host_has_control(out->user, out->user_len))
        return VN_REQUEST_BAD_HOST;
    if (out->command == VN_COMMAND_UDP) {
        out->size = 3u + out->user_len;
        return VN_REQUEST_OK;
    }
    // Comes after the user field, so an unknown command with a broken user is reported for its
    // user, not for its command.
    if (!has_host(out->command))
        return VN_REQUEST_UNKNOWN_COMMAND;
    if (len < 4u + out->user_len)
        return VN_REQUEST_TRUNCATED;
    out->host_len = data[3 + out->user_len];
    out->host = data + 4 + out->user_len;
    // With a 3-byte user and an 11-byte host, the host length is at 6, the host at 7 and the port
    // at 18. The size is then 20, as vn_client_request_size computes it.
    uint64_t port_at = 4u + out->user_len + out->host_len;
    // A NUL byte would cut the name short: what is resolved must be what was asked.
    if (len < port_at + 2 || memchr(out->host, 0, out->host_len) != nullptr)
        return VN_REQUEST_TRUNCATED;
    if (vn_host_has_control(out->host, out->host_len))
        return VN_REQUEST_BAD_HOST;
    out->port = static_cast<uint16_t>(data[port_at] << 8 | data[port_at + 1]);
    out->size = port_at + 2;
    return VN_REQUEST_OK;
}

uint8_t vn_error_code_from_uv(int err)
{
    // On Linux libuv reports a system error as the negated errno value, so -111 is ECONNREFUSED
    // and becomes code 6.
    switch (err) {
    case -97: return VN_ERROR_ADDRESS_FAMILY;
    case -100: return VN_ERROR_NETWORK_DOWN;
    case -101: return VN_ERROR_NETWORK_UNREACHABLE;
    case -104: return VN_ERROR_CONNECTION_RESET;
    case -110: return VN_ERROR_TIMED_OUT;
    case -111: return VN_ERROR_CONNECTION_REFUSED;
    case -113: return VN_ERROR_HOST_UNREACHABLE;
    default: return VN_ERROR_OTHER;
    }
}

size_t vn_reply_encode_error(uint8_t code, const char *message, uint8_t *out)
{
    // The length travels in one byte, so the text is cut to what it can describe.
    size_t length = std::min<size_t>(strlen(message), 255);
    out[0] = VN_REPLY_ERROR;
    out[1] = code;
    out[2] = static_cast<uint8_t>(length);
    // No terminator is sent; vn_client_decode_reply adds its own.
    memcpy(out + 3, message, length);
    return 3 + length;
}

vn_client_reply_result vn_client_decode_reply(const uint8_t *data, uint64_t len, vn_client_reply *reply)
{
    // Returns before `reply` is touched, whereas the later failures leave it zeroed.
    if (len == 0)
        return VN_CLIENT_REPLY_NEED_MORE;
    *reply = vn_client_reply{};
    switch (data[0]) {
    case VN_REPLY_TUNNEL:
    case VN_REPLY_PONG:
        reply->type = static_cast<vn_reply_type>(data[0]);
        reply->size = 1;
        return VN_CLIENT_REPLY_OK;
    case VN_REPLY_ERROR: {
        // The first test keeps `data[2]` inside the data. A message of 5 bytes needs 8 in all;
        // with fewer, nothing is consumed and the caller decodes again from the same front once
        // more has arrived.
        if (len < 3 || len < 3u + data[2])
            return VN_CLIENT_REPLY_NEED_MORE;
        reply->type = VN_REPLY_ERROR;
        reply->code = data[1];
        reply->message_len = data[2];
        memcpy(reply->message, data + 3, data[2]);
        // The length is at most 255, so the terminator lands at worst in the last of the 256
        // places.
        reply->message[data[2]] = '\0';
        reply->size = 3u + data[2];
        return VN_CLIENT_REPLY_OK;
    }
    default: return VN_CLIENT_REPLY_INVALID;
    }
}
