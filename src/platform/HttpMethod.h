#pragma once

namespace lumo {

// The request methods the program sends.
enum class HttpMethod { Head, Put, Get, Post };

} // namespace lumo
