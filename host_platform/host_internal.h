// What marks the host platform's internal helpers.
#ifndef KIVO_HOST_HOST_INTERNAL_H_
#define KIVO_HOST_HOST_INTERNAL_H_

// The host platform's internal helpers stay out of its dynamic symbol table, which holds the
// platform's interface only. It marks a namespace, before the namespace's name, where the
// standard places an attribute of a namespace (so that the formatter, too, takes the name for the
// name); the closing comment names the namespace:
//   namespace KIVO_HOST_INTERNAL detail {
//   ...
//   }  // namespace detail
#define KIVO_HOST_INTERNAL [[gnu::visibility("hidden")]]

#endif  // KIVO_HOST_HOST_INTERNAL_H_
