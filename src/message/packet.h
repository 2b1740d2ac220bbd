#pragma once

namespace qex {}  // namespace qex
