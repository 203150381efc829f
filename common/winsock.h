#pragma once
// The Winsock SPI headers in the order they need.
#include <winsock2.h>
#include <ws2spi.h>
#include <mswsock.h>
#include <windows.h>
