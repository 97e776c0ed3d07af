// The shared controls that every page builds on.
export { Button, type ButtonProps, type ButtonVariant, type ButtonSize } from "./Button";
export { Input, type InputProps } from "./Input";
export { SelectField, type SelectFieldProps, type SelectOption } from "./SelectField";
export { Dialog, ConfirmDialog, type DialogProps, type ConfirmDialogProps } from "./Dialog";
export { Badge, type BadgeTone } from "./Badge";
export { Spinner } from "./Spinner";
export { Pagination } from "./Pagination";
export { ErrorBanner } from "./ErrorBanner";
export { ToastProvider, ToastStack, useToast, type ToastTone, type Toast } from "./Toast";
export { ScrollBox } from "./ScrollBox";
export { UrlText, withUrls } from "./UrlText";
export { WhenInView } from "./WhenInView";
