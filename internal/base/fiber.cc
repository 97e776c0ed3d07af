/*
 * Keeps one current scheduler per thread; scopes save the previous one and restore it, so they
 * nest.
 */
#include "internal/base/fiber.h"

namespace zv::fiber {
namespace {

thread_local Scheduler* current = nullptr;

}  // namespace

Scheduler* Current() { return current; }

CurrentScope::CurrentScope(Scheduler* s) : prev_(current) { current = s; }

CurrentScope::~CurrentScope() { current = prev_; }

}  // namespace zv::fiber
