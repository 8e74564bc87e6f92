// What marks the host platform's internal helpers.
#ifndef KIVO_HOST_HOST_INTERNAL_H_
#define KIVO_HOST_HOST_INTERNAL_H_

// The host platform's internal helpers stay out of its dynamic symbol table, which holds the
// platform's interface only. It marks a namespace, whose closing comment names the namespace:
//   namespace detail KIVO_HOST_INTERNAL {
//   ...
//   }  // namespace detail
#define KIVO_HOST_INTERNAL __attribute__((visibility("hidden")))

#endif  // KIVO_HOST_HOST_INTERNAL_H_
